#include "fakehelperenvironment.h"

#include <whisperspeechtotextdevice.h>

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace Qt::Literals::StringLiterals;

using DeviceInfo = WhisperSpeechToTextDevice::WhisperSpeechToTextDeviceInfo;

namespace
{
QByteArray lf(const QByteArray &line)
{
    return line + '\n';
}

const QByteArray quitLine = lf(R"({"cmd":"quit"})");
} // namespace

// The dictation choices a host may add (vocabulary, stop on silence) and what the helper
// tells back (the language of a result, an utterance it ended itself), against the fake
// helper, which records the exact bytes it receives.
class tst_WhisperSpeechToTextDeviceDictation : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void oldAggregateInitialisersKeepDefaults();
    void startCarriesDictationChoices_data();
    void startCarriesDictationChoices();
    void resultLanguage_data();
    void resultLanguage();
    void utteranceEndedByTheHelper();

private:
    std::unique_ptr<WhisperSpeechToTextDevice> startDevice(const QByteArray &scenario, DeviceInfo info = {});

    std::unique_ptr<FakeHelperEnvironment> mEnvironment;
};

void tst_WhisperSpeechToTextDeviceDictation::init()
{
    mEnvironment = std::make_unique<FakeHelperEnvironment>();
    QVERIFY(mEnvironment->isValid());
    QVERIFY(mEnvironment->installFakeHelper(u"whisper_helper.py"_s));
    QVERIFY(mEnvironment->createVenv(u"whisper"_s));
}

void tst_WhisperSpeechToTextDeviceDictation::cleanup()
{
    mEnvironment.reset();
}

std::unique_ptr<WhisperSpeechToTextDevice> tst_WhisperSpeechToTextDeviceDictation::startDevice(const QByteArray &scenario, DeviceInfo info)
{
    if (!mEnvironment->setScenario(scenario))
        return {};
    auto device = std::make_unique<WhisperSpeechToTextDevice>();
    if (!device->initialize(std::move(info)))
        return {};
    return device;
}

void tst_WhisperSpeechToTextDeviceDictation::oldAggregateInitialisersKeepDefaults()
{
    // A host written before the new fields initialises the old ones in order.
    const DeviceInfo info{u"tiny"_s, u"de"_s, {}, {}, {}, true};
    QVERIFY(info.hotwords.isEmpty());
    QCOMPARE(info.endAfterSilence, 0.0);
}

void tst_WhisperSpeechToTextDeviceDictation::startCarriesDictationChoices_data()
{
    QTest::addColumn<QString>("hotwords");
    QTest::addColumn<double>("endAfterSilence");
    QTest::addColumn<QByteArray>("start");

    QTest::newRow("neither, as from an old host") << QString() << 0.0 << R"({"cmd":"start","id":1,"partials":false,"sampleFormat":"int16"})"_ba;
    QTest::newRow("vocabulary") << u"Kubernetes, Anja Müller, \"Q\\A\""_s << 0.0
                                << R"({"cmd":"start","hotwords":"Kubernetes, Anja Müller, \"Q\\A\"","id":1,"partials":false,"sampleFormat":"int16"})"_ba;
    QTest::newRow("stop on silence") << QString() << 1.5 << R"({"cmd":"start","endAfterSilence":1.5,"id":1,"partials":false,"sampleFormat":"int16"})"_ba;
    QTest::newRow("both, whole seconds") << u"Zebra"_s << 2.0
                                         << R"({"cmd":"start","endAfterSilence":2,"hotwords":"Zebra","id":1,"partials":false,"sampleFormat":"int16"})"_ba;
    // The helper judges the value and reports it; the device passes it on as it is.
    QTest::newRow("negative is passed on") << QString() << -1.0
                                           << R"({"cmd":"start","endAfterSilence":-1,"id":1,"partials":false,"sampleFormat":"int16"})"_ba;
}

void tst_WhisperSpeechToTextDeviceDictation::startCarriesDictationChoices()
{
    QFETCH(QString, hotwords);
    QFETCH(double, endAfterSilence);
    QFETCH(QByteArray, start);

    DeviceInfo info;
    info.hotwords = hotwords;
    info.endAfterSilence = endAfterSilence;
    auto device = startDevice("{}", std::move(info));
    QVERIFY(device);
    device->clear();
    device->clear();
    device.reset();
    // Every utterance carries them, not only the first.
    QByteArray second = start;
    second.replace(R"("id":1)", R"("id":2)");
    QCOMPARE(mEnvironment->recorded(), lf(start) + lf(R"({"cmd":"cancel","id":1})") + lf(second) + quitLine);
}

void tst_WhisperSpeechToTextDeviceDictation::resultLanguage_data()
{
    QTest::addColumn<QByteArray>("final");
    QTest::addColumn<QString>("language");

    QTest::newRow("told") << R"({"type":"final","id":"$id","text":"Hallo","language":"de"})"_ba << u"de"_s;
    QTest::newRow("not told") << R"({"type":"final","id":"$id","text":"Hallo"})"_ba << QString();
    QTest::newRow("not a text") << R"({"type":"final","id":"$id","text":"Hallo","language":5})"_ba << QString();
}

void tst_WhisperSpeechToTextDeviceDictation::resultLanguage()
{
    QFETCH(QByteArray, final);
    QFETCH(QString, language);

    // A result of the language a previous utterance used must not be told for this one.
    auto device = startDevice(R"({"commands":{"start":[{"frame":{"type":"final","id":1,"text":"first","language":"fr"}}],)"
                              R"("stop":[{"frame":)"
                              + final + R"(},{"frame":{"type":"end","id":"$id"}}]}})");
    QVERIFY(device);
    QStringList languages;
    connect(device.get(), &WhisperSpeechToTextDevice::result, this, [&languages, &device] {
        // Read in the slot: a host takes the language with the text.
        languages.append(device->resultLanguage());
    });
    QSignalSpy done(device.get(), &WhisperSpeechToTextDevice::doneListening);
    device->clear();
    QTRY_COMPARE(languages, QStringList{u"fr"_s});
    device->finish();
    device->clear();
    QVERIFY(device->resultLanguage().isEmpty());
    device->finish();
    QTRY_COMPARE(done.count(), 1);
    QCOMPARE(languages, QStringList({u"fr"_s, language}));
    QCOMPARE(device->resultLanguage(), language);
}

void tst_WhisperSpeechToTextDeviceDictation::utteranceEndedByTheHelper()
{
    // The helper heard enough silence after the first audio and ended the utterance itself.
    auto device = startDevice(R"({"commands":{"audio":[{"frame":{"type":"final","id":"$id","text":"hello","language":"en"}},)"
                              R"({"frame":{"type":"end","id":"$id"}}]}})",
                              DeviceInfo{{}, {}, {}, {}, {}, false, {}, 0.8});
    QVERIFY(device);
    QStringList seen;
    connect(device.get(), &WhisperSpeechToTextDevice::result, this, [&seen](const QString &text) {
        seen.append("result:"_L1 + text);
    });
    connect(device.get(), &WhisperSpeechToTextDevice::doneListening, this, [&seen] {
        seen.append(u"done"_s);
    });
    connect(device.get(), &WhisperSpeechToTextDevice::errorOccurred, this, [&seen](const QString &message) {
        seen.append("error:"_L1 + message);
    });
    device->clear();
    QCOMPARE(device->write("abcd"), qint64(4));
    QTRY_COMPARE(seen, QStringList({u"result:hello"_s, u"done"_s}));
    QCOMPARE(device->resultLanguage(), u"en"_s);

    // Like after finish(): later audio is taken and dropped, finish() has nothing to stop,
    // and the next utterance starts fresh, without a cancel.
    QCOMPARE(device->write("late"), qint64(4));
    device->finish();
    device->clear();
    device.reset();
    QCOMPARE(seen, QStringList({u"result:hello"_s, u"done"_s}));
    QCOMPARE(mEnvironment->recorded(),
             lf(R"({"cmd":"start","endAfterSilence":0.8,"id":1,"partials":false,"sampleFormat":"int16"})")
                 + lf(R"({"cmd":"audio","id":1,"size":4})") + "abcd"
                 + lf(R"({"cmd":"start","endAfterSilence":0.8,"id":2,"partials":false,"sampleFormat":"int16"})") + quitLine);
}

QTEST_GUILESS_MAIN(tst_WhisperSpeechToTextDeviceDictation)

#include "tst_whisperspeechtotextdevicedictation.moc"
