"""Tests of the dictation choices a host may add to "start": a vocabulary
("hotwords"), a set of languages to detect among, and an utterance that ends
on the speaker's silence ("endAfterSilence"). The real script runs against the
stand-in faster_whisper, which records every call's arguments."""

import unittest

from harness import of_type, silence
from serve_fixtures import ServeTestCase, voice


class VocabularyTest(ServeTestCase):
    def test_hotwords_reach_every_pass_and_end_the_prompt(self):
        cases = [
            # name, prompt, hotwords as sent, hotwords whisper gets
            ("alone", None, "Kubernetes, Anja Müller", "Kubernetes, Anja Müller"),
            ("after the prompt", "Meeting notes.", "Kubernetes", "Kubernetes"),
            ("blanks and line breaks collapse", None, "  Kubernetes,\n  Anja\tMüller ",
             "Kubernetes, Anja Müller"),
            ("none from an old host", "Meeting notes.", None, None),
            ("empty", None, " ", None),
        ]
        for name, prompt, sent, expected in cases:
            with self.subTest(name):
                self.setUp()
                client = self.start_server()
                settings = {"language": "en"}
                if prompt is not None:
                    settings["prompt"] = prompt
                if sent is not None:
                    settings["hotwords"] = sent
                self.begin(client, 1, partials=True, **settings)
                self.stream(client, 1, voice(2.0), pace=0.02)
                replies = self.finish(client, 1)
                self.assertEqual([h for h in replies if h["type"] == "error"], [])
                passes = self.passes(client.proc.pid)
                self.assertGreater(len(passes), 1)
                for call in passes:
                    self.assertEqual(call["hotwords"], expected)
                    prompt_sent = call["initial_prompt"] or ""
                    if expected:
                        # Whisper keeps the end of a long prompt: the vocabulary must be there.
                        self.assertTrue(prompt_sent.endswith(expected), prompt_sent)
                    if prompt:
                        self.assertTrue(prompt_sent.startswith(prompt), prompt_sent)
                    if not expected and not prompt:
                        self.assertEqual(prompt_sent, "")

    def test_hotwords_stay_last_behind_committed_text(self):
        talk = self.talk()
        client = self.start_server(talk)
        self.begin(client, 1, partials=True, language="en", prompt="Numbers.", hotwords="Zebra")
        self.stream(client, 1, talk.sentence(self.WORDS, times=2), pace=0.005)
        replies = self.finish(client, 1, timeout=40)
        self.assertEqual(self.final_text(replies), " ".join(self.WORDS * 2))
        prompts = [call["initial_prompt"] for call in self.passes(client.proc.pid)]
        # Long enough to commit: later passes carry the committed words as context.
        self.assertTrue(any("one two" in p for p in prompts), prompts)
        for text in prompts:
            self.assertTrue(text.startswith("Numbers.") and text.endswith(" Zebra"), text)


class BadValuesTest(ServeTestCase):
    def test_bad_values_are_reported_and_ignored(self):
        cases = [
            # name, extra start keys, words in the error
            ("hotwords not a text", {"hotwords": ["Kubernetes"]}, "must be a text"),
            ("hotwords too long", {"hotwords": "Kubernetes " * 40}, "too long"),
            ("negative silence", {"endAfterSilence": -1}, "endAfterSilence"),
            ("silence as a text", {"endAfterSilence": "2"}, "endAfterSilence"),
            ("silence as a boolean", {"endAfterSilence": True}, "endAfterSilence"),
            ("silence not a number", {"endAfterSilence": float("nan")}, "endAfterSilence"),
        ]
        client = self.start_server()
        for uid, (name, extra, words) in enumerate(cases, start=1):
            with self.subTest(name):
                self.begin(client, uid, partials=False, language="en", **extra)
                error = client.next()[0]
                self.assertEqual((error["type"], error["id"]), ("error", uid))
                self.assertIn(words, error["message"])
                # Silence after speech: a bad value must not end the utterance early.
                self.stream(client, uid, voice(0.5) + silence(1.5))
                self.assertEqual(client.collect(0.3), [])
                replies = self.finish(client, uid)
                self.assertEqual([h["type"] for h in replies], ["final", "end"])
                self.assertIsNone(self.passes(client.proc.pid)[-1]["hotwords"])

    def test_zero_silence_is_off(self):
        client = self.start_server()
        self.begin(client, 1, partials=False, language="en", endAfterSilence=0)
        self.stream(client, 1, voice(0.5) + silence(1.5))
        self.assertEqual(client.collect(0.5), [])
        self.assertEqual([h["type"] for h in self.finish(client, 1)], ["final", "end"])


class LanguageSetTest(ServeTestCase):
    def test_language_is_chosen_within_the_set(self):
        cases = [
            # name, setting, model, spoken, detection, language used, detections, error words
            ("detected within the set", "de,en", "small", "de", {"de": 0.7, "en": 0.2},
             "de", 1, None),
            ("detected outside the set", "de,en", "small", "de",
             {"nl": 0.5, "de": 0.3, "en": 0.1}, "de", 1, None),
            ("the set's order does not matter", "en,fr", "small", "fr",
             {"de": 0.6, "fr": 0.3, "en": 0.05}, "fr", 1, None),
            ("locales in a set", "de_DE, en-US", "small", "en", {"en": 0.8}, "en", 1, None),
            ("one language is fixed", "de", "small", "de", {"en": 0.9}, "de", 0, None),
            ("unknown codes are left out", "de,xx,en", "small", "en",
             {"fr": 0.5, "en": 0.4}, "en", 1, "does not know"),
            ("English-only model with en in the set", "de,en", "tiny.en", "en", None,
             "en", 0, None),
            ("English-only model without en", "de,fr", "tiny.en", "en", None,
             "en", 0, "English only"),
        ]
        for name, setting, model, spoken, probs, used, detections, problem in cases:
            with self.subTest(name):
                self.setUp()
                talk = self.talk(language=spoken, language_probs=probs)
                client = self.start_server(talk)
                self.begin(client, 1, partials=True, model=model, language=setting)
                self.stream(client, 1, talk.sentence(self.WORDS[:8]), pace=0.01)
                replies = self.finish(client, 1)
                # Right words: whisper decoded in the spoken language.
                self.assertEqual(self.final_text(replies), " ".join(self.WORDS[:8]))
                [final] = [h for h in replies if h["type"] == "final"]
                self.assertEqual(final["language"], used)
                for header in replies:
                    if header["type"] == "partial":
                        self.assertEqual(header["language"], used)
                passes = self.passes(client.proc.pid)
                self.assertEqual(len(self.log_events("detect")), detections)
                decoding = [c["language"] for c in passes if c["language"] is not None]
                self.assertEqual(set(decoding), {used})
                errors = [h["message"] for h in replies if h["type"] == "error"]
                self.assertEqual(len(errors), 1 if problem else 0, errors)
                if problem:
                    self.assertIn(problem, errors[0])

    def test_detection_is_spent_once_per_utterance(self):
        talk = self.talk(language="de", language_probs={"nl": 0.6, "de": 0.3})
        client = self.start_server(talk)
        for uid in (1, 2):
            self.begin(client, uid, partials=True, language="de,en")
            self.stream(client, uid, talk.sentence(self.WORDS), pace=0.01)
            replies = self.finish(client, uid)
            self.assertEqual(self.final_text(replies), " ".join(self.WORDS))
        passes = self.passes(client.proc.pid)
        self.assertGreater(len(passes), 4)
        self.assertEqual(len(self.log_events("detect")), 2)
        # Each detection found "nl"; the one pass it spoilt ran again in "de", and no
        # pass ever decoded in a language outside the set.
        self.assertEqual(sum(1 for c in passes if c["language"] is None), 2)
        self.assertEqual({c["language"] for c in passes} - {None}, {"de"})


class EndAfterSilenceTest(ServeTestCase):
    def test_silence_after_speech_ends_the_utterance(self):
        talk = self.talk()
        client = self.start_server(talk)
        self.begin(client, 1, partials=False, language="en", endAfterSilence=1.0)
        # Silence before any speech and pauses shorter than the setting end nothing.
        self.stream(client, 1, silence(1.5) + talk.sentence(self.WORDS[:8]))
        self.assertEqual(client.collect(0.5), [])
        self.stream(client, 1, silence(1.2))
        replies = [h for h, _ in client.until(of_type("end", 1), timeout=10)]
        self.assertEqual(replies, [{"type": "final", "id": 1, "language": "en",
                                    "text": " ".join(self.WORDS[:8])},
                                   {"type": "end", "id": 1}])
        # The utterance is over: more audio and the host's stop change nothing.
        calls = len(self.passes(client.proc.pid))
        self.stream(client, 1, talk.sentence(self.WORDS[8:12]))
        client.send({"cmd": "stop", "id": 1})
        self.assertEqual(client.collect(0.8), [])
        self.assertEqual(len(self.passes(client.proc.pid)), calls)
        # The next utterance is served as usual.
        replies = self.utterance(client, 2, talk.sentence(self.WORDS[:2]), language="en")
        self.assertEqual(self.final_text(replies), "one two")

    def test_silence_is_measured_on_the_audio(self):
        client = self.start_server()
        self.begin(client, 1, partials=False, language="en", endAfterSilence=0.5)
        self.stream(client, 1, voice(1.0))
        # The speaker is still talking as far as the audio tells; time alone ends nothing.
        self.assertEqual(client.collect(1.5), [])
        self.stream(client, 1, silence(0.75))
        replies = [h for h, _ in client.until(of_type("end", 1), timeout=10)]
        self.assertEqual([h["type"] for h in replies], ["final", "end"])


if __name__ == "__main__":
    unittest.main()
