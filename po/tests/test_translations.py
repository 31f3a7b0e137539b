#!/usr/bin/env python3
"""The template check fails for the faults it exists to catch, on a copy of the source tree."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_ROOT = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "translations.py")
sys.path.insert(0, os.path.dirname(SCRIPT))
import translations  # noqa: E402


class TemplateCheck(unittest.TestCase):
    def setUp(self):
        self.copy_tree()

    def copy_tree(self):
        """A fresh copy of the marked sources, the template and the catalogue, in self.root."""
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.root = folder.name
        for top in translations.SOURCE_DIRS:
            shutil.copytree(os.path.join(SOURCE_ROOT, top), os.path.join(self.root, top),
                            ignore=shutil.ignore_patterns("*.png", "*.wav"))
        os.makedirs(os.path.join(self.root, "po"))
        for name in (translations.TEMPLATE, translations.CATALOGUE):
            shutil.copy(os.path.join(SOURCE_ROOT, name), os.path.join(self.root, name))

    def check(self):
        return subprocess.run([sys.executable, SCRIPT, "check", self.root], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)

    def append(self, relative, text):
        with open(os.path.join(self.root, relative), "a", encoding="utf-8") as f:
            f.write(text)

    def edit_catalogue(self, pattern, replacement):
        path = os.path.join(self.root, translations.CATALOGUE)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        changed, count = re.subn(pattern, replacement, text, count=1, flags=re.M)
        self.assertEqual(count, 1, pattern)
        with open(path, "w", encoding="utf-8") as f:
            f.write(changed)

    def test_copy_passes(self):
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_new_messages_are_named(self):
        cases = {
            "plain": ('HostKit::i18nd(TRANSLATION_DOMAIN, "A message nobody extracted");', '"A message nobody extracted"'),
            "context": ('HostKit::i18ndc(TRANSLATION_DOMAIN, "@info", "Fresh");', '"Fresh" (context "@info")'),
            "plural": ('HostKit::i18ndp(TRANSLATION_DOMAIN, "%1 new voice", "%1 new voices", 2);', '"%1 new voice"'),
            "plural with context": ('HostKit::i18ndcp(TRANSLATION_DOMAIN, "@info", "%1 file", "%1 files", 2);',
                                    '"%1 file" (context "@info")'),
        }
        for name, (call, named) in cases.items():
            with self.subTest(name):
                self.copy_tree()
                self.append("larynx_setup/texttospeechkokorocheckjob.cpp", f"\nstatic const auto added = {call}\n")
                result = self.check()
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(f"new message: {named}", result.stdout)
                self.assertIn("update-translations", result.stdout)

    def test_new_source_file_is_seen(self):
        self.append("apps/added.cpp", 'auto x = HostKit::i18nd(TRANSLATION_DOMAIN, "From a new file");\n')
        result = self.check()
        self.assertNotEqual(result.returncode, 0)
        self.assertIn('new message: "From a new file"', result.stdout)

    def test_changed_message_is_named(self):
        path = os.path.join(self.root, "larynx_setup/texttospeechkokoroinstallpythondialog.cpp")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace('"Install Kokoro Package"', '"Install Kokoro"'))
        result = self.check()
        self.assertNotEqual(result.returncode, 0)
        self.assertIn('new message: "Install Kokoro" (context "@title:window")', result.stdout)
        self.assertIn('removed message: "Install Kokoro Package" (context "@title:window")', result.stdout)

    def test_moved_message_is_stale(self):
        # The catalogue is split into domains by file: a message that changes file must be re-extracted.
        self.append("larynx/texttospeechkokoro.cpp", '\nauto moved = HostKit::i18nd(TRANSLATION_DOMAIN, "Nothing to install.");\n')
        result = self.check()
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("their files or comments changed", result.stdout)

    def test_catalogue_faults(self):
        cases = {
            "fuzzy": (r'^(msgid "Nothing to install\.")', r'#, fuzzy\n\1', 'fuzzy entry "Nothing to install."'),
            "empty": (r'^(msgid "Installation done\."\n)msgstr ".*"', r'\1msgstr ""', 'untranslated entry "Installation done."'),
            "empty plural form": (r'^(msgid "Download Voices done\."\nmsgid_plural .*\n)msgstr\[0\] ".*"', r'\1msgstr[0] ""',
                                  'untranslated entry "Download Voices done."'),
            "missing": (r'^msgctxt "@info:placeholder"\nmsgid "No voice selected"\nmsgstr ".*"\n', '', "lacks messages"),
        }
        for name, (pattern, replacement, expected) in cases.items():
            with self.subTest(name):
                self.copy_tree()
                self.edit_catalogue(pattern, replacement)
                result = self.check()
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(expected, result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
