/*
 * Tests WhisperSpeechToTextDevice against a scripted fake Python helper that FakeHelperEnvironment
 * installs, together with a venv, before every test and data row. Each test writes a JSON scenario
 * that tells the fake how to answer each command, creates and initializes a device, and drives it
 * with clear, write and finish. It then checks two things: the exact bytes the fake recorded,
 * which are newline-terminated JSON commands with raw audio payloads after "audio" headers, and
 * the signals the device emitted. The static frame parser takeFrames is also tested directly, on
 * buffers fed whole or in pieces.
 */
#include "fakehelperenvironment.h"

#include <whisperspeechtotextdevice.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/types.h>

using namespace Qt::Literals::StringLiterals;

using DeviceInfo = WhisperSpeechToTextDevice::WhisperSpeechToTextDeviceInfo;

namespace
{
// Each command and frame on the helper pipe is one JSON line, so expected byte strings are built
// from lines ending in '\n'.
QByteArray lf(const char *line)
{
    return QByteArray(line) + '\n';
}

// Destroying the device sends this line, so each recorded stream compared after device.reset()
// ends with it.
const QByteArray quitLine = lf(R"({"cmd":"quit"})");
// This is the errorOccurred text the tests expect whenever the helper process ends on its own or
// is killed.
const QString stoppedText = u"The whisper backend stopped unexpectedly."_s;

// Builds the exact bytes of a start command that has no optional settings. Keys are in
// alphabetical order, because recorded bytes are compared byte for byte. For example, startLine(1,
// true) gives {"cmd":"start","id":1,"partials":true,"sampleFormat":"int16"} followed by a line
// feed.
QByteArray startLine(int id, bool partials)
{
    return R"({"cmd":"start","id":)" + QByteArray::number(id) + R"(,"partials":)" + (partials ? "true" : "false")
        + lf(R"(,"sampleFormat":"int16"})");
}

QByteArray commandLine(const char *name, int id)
{
    // For example, commandLine("stop", 1) gives {"cmd":"stop","id":1} and a line feed.
    return R"({"cmd":")" + QByteArray(name) + R"(","id":)" + QByteArray::number(id) + "}\n";
}

QByteArray audioFrame(int id, const QByteArray &payload)
{
    // The header line carries the payload's byte count, and the raw payload follows with no line
    // feed of its own. For example, audioFrame(1, "ü") has "size":2, because ü takes two UTF-8
    // bytes.
    return R"({"cmd":"audio","id":)" + QByteArray::number(id) + R"(,"size":)" + QByteArray::number(payload.size()) + "}\n" + payload;
}

// A scenario whose helper answers "start" with the given actions, then a sentinel error that
// tells the test every reply before it was handled.
QByteArray answerStartWith(const QByteArray &actions)
{
    // The actions are spliced into a JSON array, so callers pass comma-separated objects without
    // brackets. The sentinel has no id, and the replies rows show that error frames are emitted
    // whatever their id, so it always arrives last.
    return R"({"commands":{"start":[)" + actions + R"(,{"frame":{"type":"error","message":"sentinel"}}]}})";
}

bool processAlive(qint64 pid)
{
    // Signal 0 delivers nothing and only checks whether the pid can still be signalled, so this is
    // false once the process is gone.
    return ::kill(pid_t(pid), 0) == 0;
}

// Turns parsed frames back into compact JSON so they can be compared with literal strings.
// QJsonObject keeps its keys sorted, which is why the expected strings list "size" before "type".
QStringList compactFrames(const QList<QJsonObject> &frames)
{
    QStringList result;
    for (const QJsonObject &frame : frames)
        result.append(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
    return result;
}
} // namespace

// Every signal of the device, in the order they came, as "kind:text".
class SignalLog : public QObject
{
public:
    // Each lambda uses the log as its context object, so the connections end when the log is
    // destroyed.
    explicit SignalLog(WhisperSpeechToTextDevice *device)
    {
        connect(device, &WhisperSpeechToTextDevice::partialResult, this, [this](const QString &t) {
            mEntries.append("partial:"_L1 + t);
        });
        connect(device, &WhisperSpeechToTextDevice::result, this, [this](const QString &t) {
            mEntries.append("result:"_L1 + t);
        });
        connect(device, &WhisperSpeechToTextDevice::doneListening, this, [this] {
            mEntries.append(u"done"_s);
        });
        connect(device, &WhisperSpeechToTextDevice::errorOccurred, this, [this](const QString &t) {
            mEntries.append("error:"_L1 + t);
        });
    }
    [[nodiscard]] QStringList entries() const
    {
        return mEntries;
    }
    // Used with QTRY_VERIFY to wait until every reply scripted before the sentinel has been
    // handled.
    [[nodiscard]] bool sawSentinel() const
    {
        return mEntries.contains(u"error:sentinel"_s);
    }
    [[nodiscard]] QStringList beforeSentinel() const
    {
        // If the sentinel is missing, indexOf gives -1 and mid(0, -1) returns the whole list.
        return mEntries.mid(0, mEntries.indexOf(u"error:sentinel"_s));
    }

private:
    QStringList mEntries;
};

class tst_WhisperSpeechToTextDevice : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void takeFrames_data();
    void takeFrames();
    void takeFramesInAnyReadSizes();

    void deviceBasics();
    void debugOutput();

    void commands_data();
    void commands();
    void settingsReachHelperIntact();
    void initializeTwiceKeepsHelper();

    void replies_data();
    void replies();
    void readyWithMissingPackages_data();
    void readyWithMissingPackages();
    void lateRepliesOfStoppedUtterance();
    void repliesOfEarlierUtteranceDropped();
    void hugeSizeHoldsBackLaterReplies();

    void missingEnvironment_data();
    void missingEnvironment();
    void availableBeforeReady();
    void killedHelperIsReportedAndRestarted();
    void exitOnItsOwnIsReported();
    void destructionQuitsHelper();
    void helperIgnoringQuitIsKilled();

private:
    // Returns null when the scenario cannot be stored or initialize() fails; every caller checks
    // the result with QVERIFY.
    std::unique_ptr<WhisperSpeechToTextDevice> startDevice(const QByteArray &scenario, DeviceInfo info = {});
    void runOperations(WhisperSpeechToTextDevice *device, const QStringList &operations);

    // A new environment is created for each test function and each data row, so recorded bytes and
    // pids never carry over between them.
    std::unique_ptr<FakeHelperEnvironment> mEnvironment;
};

void tst_WhisperSpeechToTextDevice::init()
{
    // Assigning a new environment constructs it before the old one is destroyed. cleanup()
    // therefore resets the old one first.
    mEnvironment = std::make_unique<FakeHelperEnvironment>();
    QVERIFY(mEnvironment->isValid());
    QVERIFY(mEnvironment->installFakeHelper(u"whisper_helper.py"_s));
    QVERIFY(mEnvironment->createVenv(u"whisper"_s));
}

void tst_WhisperSpeechToTextDevice::cleanup()
{
    // Destroys this environment before the next init() builds one, so the two never exist at the
    // same time.
    mEnvironment.reset();
}

std::unique_ptr<WhisperSpeechToTextDevice> tst_WhisperSpeechToTextDevice::startDevice(const QByteArray &scenario, DeviceInfo info)
{
    // The scenario must be in place before initialize(), because initialize() starts the helper
    // that reads it.
    if (!mEnvironment->setScenario(scenario))
        return {};
    auto device = std::make_unique<WhisperSpeechToTextDevice>();
    if (!device->initialize(std::move(info)))
        return {};
    return device;
}

// "clear", "finish" or "write:<bytes>" (an empty write with "write:").
void tst_WhisperSpeechToTextDevice::runOperations(WhisperSpeechToTextDevice *device, const QStringList &operations)
{
    for (const QString &operation : operations) {
        if (operation == "clear"_L1) {
            device->clear();
        } else if (operation == "finish"_L1) {
            device->finish();
        } else if (operation.startsWith("write:"_L1)) {
            // mid(6) strips the "write:" prefix. "write:abcd" writes four bytes, and a bare
            // "write:" writes zero bytes, for which write() must return 0.
            const QByteArray bytes = operation.mid(6).toUtf8();
            QCOMPARE(device->write(bytes), qint64(bytes.size()));
        } else {
            QFAIL(qPrintable("unknown operation "_L1 + operation));
        }
    }
}

// The rows encode the parser's rules. A frame is one line holding a JSON object. A "size" that is
// a non-negative integer makes that many following bytes a payload, which is skipped. Anything
// incomplete stays in the buffer for the next call.
void tst_WhisperSpeechToTextDevice::takeFrames_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("frames");
    QTest::addColumn<QByteArray>("rest");

    // Two whole lines are taken. The unterminated {"type": stays behind, waiting for more bytes.
    QTest::newRow("two complete, half a third") << lf(R"({"type":"a"})") + lf(R"({"type":"b"})") + R"({"type":)"_ba
                                                << QStringList{uR"({"type":"a"})"_s, uR"({"type":"b"})"_s} << R"({"type":)"_ba;
    // A header is taken only together with its payload. Here 4 bytes are needed and only 2 are
    // present, so the header and "ab" both stay.
    QTest::newRow("payload not there yet") << lf(R"({"size":4,"type":"x"})") + "ab" << QStringList()
                                           << lf(R"({"size":4,"type":"x"})") + "ab";
    // The payload "a\n\nb" is exactly 4 bytes. It is skipped as one block, and its line feeds are
    // never read as empty lines.
    QTest::newRow("payload with line feeds is skipped") << lf(R"({"size":4,"type":"x"})") + "a\n\nb" + lf(R"({"type":"y"})")
                                                        << QStringList{uR"({"size":4,"type":"x"})"_s, uR"({"type":"y"})"_s} << QByteArray();
    // A size that is negative, fractional or a string means no payload, so the very next line is
    // parsed as a frame.
    QTest::newRow("size -5 means no payload") << lf(R"({"size":-5,"type":"x"})") + lf(R"({"type":"y"})")
                                              << QStringList{uR"({"size":-5,"type":"x"})"_s, uR"({"type":"y"})"_s} << QByteArray();
    QTest::newRow("size 2.5 means no payload") << lf(R"({"size":2.5,"type":"x"})") + lf(R"({"type":"y"})")
                                               << QStringList{uR"({"size":2.5,"type":"x"})"_s, uR"({"type":"y"})"_s} << QByteArray();
    QTest::newRow("size as string means no payload") << lf(R"({"size":"7","type":"x"})") + lf(R"({"type":"y"})")
                                                     << QStringList{uR"({"size":"7","type":"x"})"_s, uR"({"type":"y"})"_s} << QByteArray();
    // Empty lines, non-JSON lines and JSON values that are not objects are consumed and dropped.
    QTest::newRow("empty line") << "\n" + lf(R"({"type":"y"})") << QStringList{uR"({"type":"y"})"_s} << QByteArray();
    QTest::newRow("not JSON") << "not json\n" + lf(R"({"type":"y"})") << QStringList{uR"({"type":"y"})"_s} << QByteArray();
    QTest::newRow("not an object") << "[1,2]\n\"text\"\n42\n" + lf(R"({"type":"y"})") << QStringList{uR"({"type":"y"})"_s} << QByteArray();
    // The empty object is consumed but does not come back as a frame.
    QTest::newRow("empty object") << "{}\n"_ba << QStringList() << QByteArray();
    // Without a closing line feed, nothing is taken, even though the text is complete JSON.
    QTest::newRow("no line feed") << R"({"type":"y"})"_ba << QStringList() << R"({"type":"y"})"_ba;
    QTest::newRow("one payload byte missing") << lf(R"({"size":3,"type":"x"})") + "ab" << QStringList()
                                              << lf(R"({"size":3,"type":"x"})") + "ab";
    // With the largest size, the following line only counts as payload bytes. Nothing is returned,
    // and the whole input stays.
    QTest::newRow("largest 64-bit size") << lf(R"({"size":9223372036854775807,"type":"x"})") + lf(R"({"type":"y"})") << QStringList()
                                         << lf(R"({"size":9223372036854775807,"type":"x"})") + lf(R"({"type":"y"})");
    QTest::newRow("size just below the largest") << lf(R"({"size":9223372036854775806,"type":"x"})") + "abc" << QStringList()
                                                 << lf(R"({"size":9223372036854775806,"type":"x"})") + "abc";
    QTest::newRow("empty buffer") << QByteArray() << QStringList() << QByteArray();
}

// takeFrames is static and takes the buffer by reference, removing only the bytes it consumed.
void tst_WhisperSpeechToTextDevice::takeFrames()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, frames);
    QFETCH(QByteArray, rest);

    QByteArray buffer = input;
    QCOMPARE(compactFrames(WhisperSpeechToTextDevice::takeFrames(buffer)), frames);
    QCOMPARE(buffer, rest);
}

void tst_WhisperSpeechToTextDevice::takeFramesInAnyReadSizes()
{
    // The four frames are ready, partial, final and end. The partial's 5-byte payload is
    // "\n\n{}\n". "garbage" and the blank line are dropped, and end carries the one payload byte
    // "x".
    const QByteArray stream = lf(R"({"type":"ready","available":true})") + lf(R"({"type":"partial","id":1,"size":5,"text":"a"})")
        + "\n\n{}\n" // the five payload bytes, which look like frames but are not
        + "garbage\n" + lf(R"({"type":"final","id":1,"text":"ü"})") + "\n" + lf(R"({"type":"end","id":1,"size":1})") + "x";
    QByteArray whole = stream;
    const QStringList expected = compactFrames(WhisperSpeechToTextDevice::takeFrames(whole));
    QCOMPARE(expected.size(), 4);
    QVERIFY(whole.isEmpty());

    // The stream is fed in chunks of every size from 1 byte up to its full length. Splits fall
    // inside headers, inside payloads and between the two bytes of ü, and the result must still
    // match the parse of the whole stream.
    for (int readSize = 1; readSize <= stream.size(); ++readSize) {
        QByteArray buffer;
        QStringList frames;
        // mid() clips the final chunk, so the last read may be shorter than readSize.
        for (qsizetype position = 0; position < stream.size(); position += readSize) {
            buffer.append(stream.mid(position, readSize));
            frames += compactFrames(WhisperSpeechToTextDevice::takeFrames(buffer));
        }
        QCOMPARE(frames, expected);
        QVERIFY(buffer.isEmpty());
    }
}

void tst_WhisperSpeechToTextDevice::deviceBasics()
{
    // The device is not initialized here. It is already open ReadWrite, has nothing to read, is
    // not available, and keeps the default info.
    WhisperSpeechToTextDevice device;
    QVERIFY(device.isOpen());
    QCOMPARE(device.openMode(), QIODevice::ReadWrite);
    QVERIFY(device.isSequential());
    char data[4];
    QCOMPARE(device.read(data, sizeof data), qint64(0));
    QVERIFY(!device.available());
    QCOMPARE(device.info().partials, false);
    QVERIFY(device.info().model.isEmpty());
}

void tst_WhisperSpeechToTextDevice::debugOutput()
{
    QString text;
    // In aggregate order the fields are model, language, computeType, device, prompt and partials.
    // hotwords and endAfterSilence keep their defaults. Strings are printed quoted, with inner
    // quotes escaped.
    QDebug(&text) << DeviceInfo{u"tiny"_s, u"de"_s, u"int8"_s, u"cpu"_s, u"say \"hi\""_s, true};
    QCOMPARE(text, uR"( model "tiny" language "de" computeType "int8" device "cpu" prompt "say \"hi\"" partials true hotwords "" endAfterSilence 0 )"_s);
}

void tst_WhisperSpeechToTextDevice::commands_data()
{
    QTest::addColumn<bool>("partials");
    QTest::addColumn<QStringList>("operations");
    QTest::addColumn<QByteArray>("expected");

    // Each clear() starts a new utterance with the next id, counting from 1.
    QTest::newRow("first utterance") << true << QStringList{u"clear"_s} << startLine(1, true);
    QTest::newRow("partials off") << false << QStringList{u"clear"_s} << startLine(1, false);
    QTest::newRow("audio and stop") << true << QStringList{u"clear"_s, u"write:abcd"_s, u"write:ü"_s, u"finish"_s}
                                    << startLine(1, true) + audioFrame(1, "abcd") + audioFrame(1, "ü") + commandLine("stop", 1);
    QTest::newRow("one byte write") << true << QStringList{u"clear"_s, u"write:x"_s} << startLine(1, true) + audioFrame(1, "x");
    QTest::newRow("zero byte write") << true << QStringList{u"clear"_s, u"write:"_s} << startLine(1, true);
    // A clear() while an utterance is open first cancels the open id and then starts id 2.
    QTest::newRow("clear twice cancels") << true << QStringList{u"clear"_s, u"clear"_s}
                                         << startLine(1, true) + commandLine("cancel", 1) + startLine(2, true);
    // After finish() has sent stop, the next clear() starts id 2 without any cancel.
    QTest::newRow("clear finish clear") << true << QStringList{u"clear"_s, u"finish"_s, u"clear"_s}
                                        << startLine(1, true) + commandLine("stop", 1) + startLine(2, true);
    // With no open utterance, finish() sends nothing, and a repeated finish() sends nothing
    // either.
    QTest::newRow("finish without utterance") << true << QStringList{u"finish"_s} << QByteArray();
    QTest::newRow("finish twice") << true << QStringList{u"clear"_s, u"finish"_s, u"finish"_s}
                                  << startLine(1, true) + commandLine("stop", 1);
    // Writes before the first clear() or after finish() are accepted, but nothing is sent for
    // them.
    QTest::newRow("audio outside an utterance is dropped")
        << true << QStringList{u"write:early"_s, u"clear"_s, u"finish"_s, u"write:late"_s} << startLine(1, true) + commandLine("stop", 1);
}

void tst_WhisperSpeechToTextDevice::commands()
{
    QFETCH(bool, partials);
    QFETCH(QStringList, operations);
    QFETCH(QByteArray, expected);

    DeviceInfo info;
    info.partials = partials;
    // With the empty scenario "{}", no reply is scripted for any command; the test only looks at
    // what the helper recorded.
    auto device = startDevice("{}", std::move(info));
    QVERIFY(device);
    runOperations(device.get(), operations);
    // Destruction waits for the helper to end, so everything written has been recorded then.
    device.reset();
    // Comparing whole byte strings checks command order, key order and the absence of any extra
    // command.
    QCOMPARE(mEnvironment->recorded(), expected + quitLine);
    // The helper is launched with the single argument "serve".
    QCOMPARE(mEnvironment->startArguments(), QStringList{u"serve"_s});
}

void tst_WhisperSpeechToTextDevice::settingsReachHelperIntact()
{
    // The prompt holds quotes, a backslash, a line feed, a tab, an emoji and umlauts, so JSON
    // escaping is checked in both directions.
    const QString prompt = u"He said \"ja\\nein\"\nthen\ttabbed: 🎙 Grüße"_s;
    const QString language = u"d\"e\\\n"_s;
    // The fake sends the prompt and the language back as it decoded them.
    auto device = startDevice(R"({"commands":{"start":[{"frame":{"type":"final","id":"$id","text":"$prompt"}},)"
                              R"({"frame":{"type":"error","message":"$language"}}]}})",
                              DeviceInfo{u"tiny.en"_s, language, u"int8"_s, u"cpu"_s, prompt, false});
    QVERIFY(device);
    QSignalSpy results(device.get(), &WhisperSpeechToTextDevice::result);
    QSignalSpy errors(device.get(), &WhisperSpeechToTextDevice::errorOccurred);
    device->clear();
    // The fake sends the error after the result, so once the error arrives the result has arrived
    // too.
    QTRY_COMPARE(errors.count(), 1);
    QCOMPARE(results.count(), 1);
    QCOMPARE(results.at(0).at(0).toString(), prompt);
    QCOMPARE(errors.at(0).at(0).toString(), language);

    device.reset();
    const QList<QByteArray> lines = mEnvironment->recorded().split('\n');
    // If the prompt's line feed were not escaped inside the JSON, the start command would split
    // into more lines and this count would change.
    QCOMPARE(lines.size(), 3); // start, quit, and what follows the last line feed
    const QJsonObject start = QJsonDocument::fromJson(lines.at(0)).object();
    QCOMPARE(start.value("model"_L1).toString(), u"tiny.en"_s);
    QCOMPARE(start.value("computeType"_L1).toString(), u"int8"_s);
    QCOMPARE(start.value("device"_L1).toString(), u"cpu"_s);
    QCOMPARE(start.value("prompt"_L1).toString(), prompt);
    QCOMPARE(start.value("language"_L1).toString(), language);
}

void tst_WhisperSpeechToTextDevice::initializeTwiceKeepsHelper()
{
    // The {} fields leave language, computeType, device and prompt empty.
    auto device = startDevice("{}", DeviceInfo{u"tiny"_s, {}, {}, {}, {}, false});
    QVERIFY(device);
    // A second initialize() while the helper runs replaces the settings and keeps the same
    // process, as the single pid below shows.
    QVERIFY(device->initialize(DeviceInfo{u"small"_s, u"fr"_s, {}, {}, {}, true}));
    QCOMPARE(device->info().model, u"small"_s);
    device->clear();
    device.reset();
    QCOMPARE(mEnvironment->pids().size(), 1);
    // Empty settings are left out of the start line. partials and sampleFormat are always present,
    // and keys come in alphabetical order.
    QCOMPARE(mEnvironment->recorded(),
             lf(R"({"cmd":"start","id":1,"language":"fr","model":"small","partials":true,"sampleFormat":"int16"})") + quitLine);
}

void tst_WhisperSpeechToTextDevice::replies_data()
{
    QTest::addColumn<QByteArray>("actions");
    QTest::addColumn<QStringList>("expected");

    // "$id" marks replies that must carry the current utterance's id. Texts are trimmed, so " hel
    // " becomes "hel".
    QTest::newRow("partial, final and end") << R"({"frame":{"type":"partial","id":"$id","text":" hel "}},)"
                                               R"({"frame":{"type":"final","id":"$id","text":" hello "}},)"
                                               R"({"frame":{"type":"end","id":"$id"}})"_ba
                                            << QStringList{u"partial:hel"_s, u"result:hello"_s, u"done"_s};
    // A text that is blank after trimming, or missing, emits nothing at all.
    QTest::newRow("blank texts emit nothing") << R"({"frame":{"type":"partial","id":"$id","text":"  "}},)"
                                                 R"({"frame":{"type":"final","id":"$id","text":"\n\t "}},)"
                                                 R"({"frame":{"type":"final","id":"$id"}})"_ba
                                              << QStringList();
    // Each end emits doneListening, even without a final and even twice in a row.
    QTest::newRow("end without final") << R"({"frame":{"type":"end","id":"$id"}},{"frame":{"type":"end","id":"$id"}})"_ba
                                       << QStringList{u"done"_s, u"done"_s};
    // Only a numeric id equal to the current utterance (1) is accepted. Zero, 2, a missing id, 1.5
    // and this large number are all ignored.
    QTest::newRow("other ids are dropped") << R"({"frame":{"type":"final","id":0,"text":"zero"}},)"
                                              R"({"frame":{"type":"final","id":2,"text":"next"}},)"
                                              R"({"frame":{"type":"final","text":"none"}},)"
                                              R"({"frame":{"type":"final","id":1.5,"text":"half"}},)"
                                              R"({"frame":{"type":"end","id":4294967297}})"_ba
                                           << QStringList();
    QTest::newRow("id as string never matches") << R"({"frame":{"type":"end","id":"1"}})"_ba << QStringList();
    // Error frames are emitted whatever their id, and also without one.
    QTest::newRow("errors whatever their id") << R"({"frame":{"type":"error","id":0,"message":"old"}},)"
                                                 R"({"frame":{"type":"error","message":"plain"}})"_ba
                                              << QStringList{u"error:old"_s, u"error:plain"_s};
    QTest::newRow("ready that is usable emits nothing") << R"({"frame":{"type":"ready","available":true}})"_ba << QStringList();
    // Unknown types, a missing type and a non-string type are ignored without an error.
    QTest::newRow("unknown and missing types") << R"({"frame":{"type":"progress","id":"$id"}},{"frame":{"id":"$id"}},)"
                                                  R"({"frame":{"type":5,"id":"$id"}})"_ba
                                               << QStringList();
    // "raw" actions put bytes on the stream exactly as given, which lets rows send malformed or
    // split lines.
    QTest::newRow("garbage lines are skipped") << R"({"raw":"not json\n\n[1]\n{}\n"},{"frame":{"type":"end","id":"$id"}})"_ba
                                               << QStringList{u"done"_s};
    // The final declares a 6-byte payload, {"a"} plus a line feed. That payload is skipped rather
    // than parsed, so only result:x and done follow.
    QTest::newRow("payload of a reply is skipped")
        << R"({"raw":"{\"type\":\"final\",\"id\":1,\"text\":\"x\",\"size\":6}\n{\"a\"}\n"},{"frame":{"type":"end","id":"$id"}})"_ba
        << QStringList{u"result:x"_s, u"done"_s};
    // The sleeps make the device see separate reads, so the header has to be reassembled across
    // them.
    QTest::newRow("header split across reads")
        << R"({"raw":"{\"type\":\"fi"},{"sleep":150},{"raw":"nal\",\"id\":1,\"text\":\"split\"}\n{\"type\":"},{"sleep":150},)"
           R"({"raw":"\"end\",\"id\":1}\n"})"_ba
        << QStringList{u"result:split"_s, u"done"_s};
    // The 4-byte payload arrives as "ab" and then "cd". The end header comes straight after "cd",
    // with no line feed between them.
    QTest::newRow("payload split across reads")
        << R"({"raw":"{\"type\":\"partial\",\"id\":1,\"text\":\"p\",\"size\":4}\nab"},{"sleep":150},)"
           R"({"raw":"cd{\"type\":\"end\",\"id\":1}\n"})"_ba
        << QStringList{u"partial:p"_s, u"done"_s};
    // Sizes of -5, 2.5 and "7" mean no payload, so the line right after each header is a frame
    // again.
    QTest::newRow("negative and fractional sizes")
        << R"({"raw":"{\"type\":\"partial\",\"id\":1,\"text\":\"a\",\"size\":-5}\n{\"type\":\"partial\",\"id\":1,\"text\":\"b\",\"size\":2.5}\n"},)"
           R"({"raw":"{\"type\":\"final\",\"id\":1,\"text\":\"c\",\"size\":\"7\"}\n"})"_ba
        << QStringList{u"partial:a"_s, u"partial:b"_s, u"result:c"_s};
}

void tst_WhisperSpeechToTextDevice::replies()
{
    QFETCH(QByteArray, actions);
    QFETCH(QStringList, expected);

    auto device = startDevice(answerStartWith(actions));
    QVERIFY(device);
    SignalLog log(device.get());
    device->clear();
    QTRY_VERIFY(log.sawSentinel());
    QCOMPARE(log.beforeSentinel(), expected);
    // Error replies alone do not make the device unavailable.
    QVERIFY(device->available());
}

void tst_WhisperSpeechToTextDevice::readyWithMissingPackages_data()
{
    QTest::addColumn<QByteArray>("ready");
    QTest::addColumn<QString>("message");

    // The missing names are joined with ", " after the fixed prefix.
    QTest::newRow("two missing") << R"({"type":"ready","available":false,"missing":["faster-whisper","numpy"]})"_ba
                                 << u"Whisper is not installed. Missing: faster-whisper, numpy"_s;
    // Non-string entries count as empty names, which gives "a, , b".
    QTest::newRow("non-strings count as empty")
        << R"({"type":"ready","available":false,"missing":["a",3,"b"]})"_ba << u"Whisper is not installed. Missing: a, , b"_s;
    // Only the JSON boolean true counts as usable. With no "missing" list, the message ends right
    // after "Missing: ".
    QTest::newRow("a number is not a boolean") << R"({"type":"ready","available":1})"_ba << u"Whisper is not installed. Missing: "_s;
    QTest::newRow("availability absent") << R"({"type":"ready"})"_ba << u"Whisper is not installed. Missing: "_s;
}

void tst_WhisperSpeechToTextDevice::readyWithMissingPackages()
{
    QFETCH(QByteArray, ready);
    QFETCH(QString, message);

    // The device also logs a warning with the names as a QList. It is matched only by its start,
    // because how the list is printed is not under test.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^whisper is not usable, missing: QList\\("_s));
    // "startup" actions are sent as soon as the helper starts, without waiting for any command.
    auto device = startDevice(R"({"startup":[{"frame":)" + ready + "}]}");
    QVERIFY(device);
    QSignalSpy errors(device.get(), &WhisperSpeechToTextDevice::errorOccurred);
    QTRY_COMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), message);
    QVERIFY(!device->available());
}

void tst_WhisperSpeechToTextDevice::lateRepliesOfStoppedUtterance()
{
    // The replies to stop arrive 100 ms after finish(). They are still delivered, because no new
    // clear() has moved the id on.
    auto device = startDevice(R"({"commands":{"stop":[{"sleep":100},{"frame":{"type":"final","id":"$id","text":"late"}},)"
                              R"({"frame":{"type":"end","id":"$id"}}]}})");
    QVERIFY(device);
    SignalLog log(device.get());
    device->clear();
    device->finish();
    QTRY_COMPARE(log.entries(), QStringList({u"result:late"_s, u"done"_s}));
}

void tst_WhisperSpeechToTextDevice::repliesOfEarlierUtteranceDropped()
{
    // The first stop's replies are delayed 200 ms. By then the second clear() has started id 2, so
    // the id-1 final and end are dropped.
    auto device = startDevice(R"({"commands":{"stop":[{"sleep":200},{"frame":{"type":"final","id":"$id","text":"old"}},)"
                              R"({"frame":{"type":"end","id":"$id"}}],)"
                              R"("start":[{"frame":{"type":"error","message":"sentinel"}}]}})");
    QVERIFY(device);
    SignalLog log(device.get());
    device->clear();
    device->finish();
    device->clear();
    // The second "start" is answered only after the first utterance's replies were sent.
    QTRY_COMPARE(log.entries().count(u"error:sentinel"_s), 2);
    // Neither "old" nor done appears: only the two start answers do.
    QCOMPARE(log.entries(), QStringList({u"error:sentinel"_s, u"error:sentinel"_s}));
}

void tst_WhisperSpeechToTextDevice::hugeSizeHoldsBackLaterReplies()
{
    // The header claims the largest 64-bit payload, and the helper exits with code 3 after 300 ms.
    auto device = startDevice(answerStartWith(R"({"raw":"{\"type\":\"partial\",\"id\":1,\"text\":\"a\",\"size\":9223372036854775807}\n"},)"
                                              R"({"frame":{"type":"final","id":"$id","text":"held"}},{"sleep":300},{"exit":3})"));
    QVERIFY(device);
    SignalLog log(device.get());
    device->clear();
    // Everything after the oversized header waits for a payload that never comes, until the
    // helper ends and the half frame is thrown away.
    QTRY_COMPARE(log.entries(), QStringList{"error:"_L1 + stoppedText});
    // After the helper stopped, the device reports itself unavailable until a later clear()
    // restarts it.
    QVERIFY(!device->available());
}

void tst_WhisperSpeechToTextDevice::missingEnvironment_data()
{
    QTest::addColumn<bool>("venv");
    QTest::addColumn<bool>("script");
    QTest::newRow("no virtual environment") << false << true;
    QTest::newRow("no helper script") << true << false;
    QTest::newRow("neither") << false << false;
}

void tst_WhisperSpeechToTextDevice::missingEnvironment()
{
    QFETCH(bool, venv);
    QFETCH(bool, script);

    // The previous environment must restore HOME and PATH before the next one takes them.
    mEnvironment.reset();
    // The new environment starts bare. Only the parts a row asks for are added.
    mEnvironment = std::make_unique<FakeHelperEnvironment>();
    if (venv)
        QVERIFY(mEnvironment->createVenv(u"whisper"_s));
    if (script)
        QVERIFY(mEnvironment->installFakeHelper(u"whisper_helper.py"_s));

    WhisperSpeechToTextDevice device;
    SignalLog log(&device);
    // Each attempt to start the helper logs this warning: once in initialize() and again in
    // clear().
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Unable to start whisper: python"_s));
    QVERIFY(!device.initialize({}));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Unable to start whisper: python"_s));
    device.clear();
    // Without a helper, write() still reports every byte as taken, finish() does nothing, and no
    // signal is emitted.
    QCOMPARE(device.write("abcd"), qint64(4));
    device.finish();
    QVERIFY(!device.available());
    // This gives any queued signal time to arrive before the log is checked.
    QTest::qWait(50);
    QCOMPARE(log.entries(), QStringList());

    // Once the environment is complete, the first utterance still gets id 1.
    if (!venv)
        QVERIFY(mEnvironment->createVenv(u"whisper"_s));
    if (!script)
        QVERIFY(mEnvironment->installFakeHelper(u"whisper_helper.py"_s));
    // clear() starts the helper on demand, without another initialize(), once the environment is
    // complete.
    device.clear();
    QVERIFY(device.available());
    QTRY_COMPARE(mEnvironment->recorded(), startLine(1, false));
}

void tst_WhisperSpeechToTextDevice::availableBeforeReady()
{
    // The ready frame is delayed by one second.
    auto device = startDevice(R"({"startup":[{"sleep":1000},{"frame":{"type":"ready","available":true}}]})");
    QVERIFY(device);
    // The device counts as available before any ready frame arrives.
    QVERIFY(device->available());
}

void tst_WhisperSpeechToTextDevice::killedHelperIsReportedAndRestarted()
{
    auto device = startDevice("{}");
    QVERIFY(device);
    SignalLog log(device.get());
    device->clear();
    device->write("abcd");
    // Waiting until the audio is recorded makes sure the helper is killed only after it received
    // it.
    QTRY_VERIFY(mEnvironment->recorded().endsWith("abcd"));
    QCOMPARE(mEnvironment->pids().size(), 1);
    const qint64 first = mEnvironment->pids().constFirst();
    QCOMPARE(::kill(pid_t(first), SIGKILL), 0);

    QTRY_COMPARE(log.entries(), QStringList{"error:"_L1 + stoppedText});
    QVERIFY(!device->available());
    // The utterance died with the helper: nothing is sent for it any more.
    device->finish();
    // The dead utterance's audio is still accepted, but nothing is sent for it.
    QCOMPARE(device->write("late"), qint64(4));

    // clear() starts a new helper process and makes the device available again.
    device->clear();
    QVERIFY(device->available());
    QTRY_COMPARE(mEnvironment->pids().size(), 2);
    QVERIFY(mEnvironment->pids().at(1) != first);
    // Recording spans both processes. The new utterance gets id 2, and nothing is sent for
    // utterance 1 after the kill: no stop and no "late".
    QTRY_COMPARE(mEnvironment->recorded(), startLine(1, false) + audioFrame(1, "abcd") + startLine(2, false));
}

void tst_WhisperSpeechToTextDevice::exitOnItsOwnIsReported()
{
    // The helper exits with code 0 as soon as it receives start.
    auto device = startDevice(R"({"commands":{"start":[{"exit":0}]}})");
    QVERIFY(device);
    SignalLog log(device.get());
    // Even a clean exit code is logged as a warning and reported as an error.
    QTest::ignoreMessage(QtWarningMsg, "whisper_helper.py stopped. Exit code: 0 QProcess::NormalExit");
    device->clear();
    QTRY_COMPARE(log.entries(), QStringList{"error:"_L1 + stoppedText});
    QVERIFY(!device->available());
}

void tst_WhisperSpeechToTextDevice::destructionQuitsHelper()
{
    auto device = startDevice("{}");
    QVERIFY(device);
    SignalLog log(device.get());
    device->clear();
    device->write("ab");
    QTRY_VERIFY(mEnvironment->recorded().endsWith("ab"));
    const qint64 pid = mEnvironment->pids().constFirst();

    QElapsedTimer timer;
    timer.start();
    device.reset();
    // A helper that obeys quit lets destruction return well within this bound.
    QVERIFY2(timer.elapsed() < 1500, "a helper that obeys quit ends long before the kill");
    QVERIFY(!processAlive(pid));
    // No cancel or stop before quit, and the helper's exit was not reported.
    QCOMPARE(mEnvironment->recorded(), startLine(1, false) + audioFrame(1, "ab") + quitLine);
    // The device ended the helper itself, so no error is emitted.
    QCOMPARE(log.entries(), QStringList());
}

void tst_WhisperSpeechToTextDevice::helperIgnoringQuitIsKilled()
{
    // The helper is scripted to ignore quit and to stall once its input ends.
    auto device = startDevice(R"({"commands":{"quit":[]},"eof":[{"stall":true}]})");
    QVERIFY(device);
    // Wait until the helper has started before reading its pid.
    QTRY_COMPARE(mEnvironment->pids().size(), 1);
    const qint64 pid = mEnvironment->pids().constFirst();
    QElapsedTimer timer;
    timer.start();
    device.reset();
    const qint64 elapsed = timer.elapsed();
    // Destruction must wait about two seconds before ending the helper forcibly, and must not hang
    // much longer than that.
    QVERIFY2(elapsed >= 1900 && elapsed < 3500, qPrintable(QString::number(elapsed)));
    QVERIFY(!processAlive(pid));
    // Quit is still sent before the helper is killed.
    QVERIFY(mEnvironment->recorded().endsWith(quitLine));
}

// A QCoreApplication event loop is required for the device's process signals and for the QTRY_ and
// QSignalSpy waits.
QTEST_GUILESS_MAIN(tst_WhisperSpeechToTextDevice)
#include "tst_whisperspeechtotextdevice.moc"
