// config.txt as the settings table reads it, and the table against the
// manual and the README that document it.
#include "settings.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

// Writes small config files into a temporary directory, loads them through the settings code and
// compares both the typed result and the text left in the file, since loading also writes missing
// keys back. Other slots walk the settings table itself, checking that its names are unique and
// that the manual and the README mention them. The table is thus the reference: adding a key or
// changing a default there also calls for a change in the documents. Each test that loads a file
// has its own directory, so nothing carries over.
class TestSettings : public QObject
{
    Q_OBJECT

    static QString readText(const QString& path)
    {
        // A file that cannot be opened reads as an empty string, so callers cannot tell it from an
        // empty file unless they check.
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // The caller owns the directory and must keep it alive while it still looks at config.txt,
    // because QTemporaryDir removes its contents when destroyed. The file is closed before loading
    // so that the buffered text is on disk.
    static settings::Settings loadFrom(QTemporaryDir& dir, const QString& content)
    {
        const QString path = dir.filePath("config.txt");
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(content.toUtf8());
        file.close();
        return settings::load(path);
    }

private slots:
    void keysAreUnique()
    {
        QSet<QString> names;
        for (const settings::Key& key : settings::table())
            names.insert(key.name);
        // A set drops duplicates, so a name used twice makes it smaller than the key count.
        QCOMPARE(names.size(), int(settings::kKeyCount));
    }

    // An empty file gets every key with its default, and the typed value
    // is what the defaults say.
    void missingKeysAreWrittenBack()
    {
        QTemporaryDir dir;
        const settings::Settings s = loadFrom(dir, "");
        QCOMPARE(s.scannerIP, QString("192.168.100.251"));
        QCOMPARE(s.projectID, QString("1"));
        QVERIFY(!s.debugLog);
        QCOMPARE(s.dataTimeoutMs, 1000);
        // The file gives this limit in MiB and the setting holds bytes: 64 MiB is 67108864. The
        // product is formed in 64 bits.
        QCOMPARE(s.debugLogMaxBytes, std::int64_t(64) * 1024 * 1024);
        QVERIFY(s.realtimePriority);
        QVERIFY(!s.laserOffOnRobotLoss);
        QCOMPARE(s.robotListenAddress, QString("0.0.0.0"));
        QVERIFY(s.mqttBroker.isEmpty());
        const QString written = readText(dir.filePath("config.txt"));
        // The newline in front ties the name to the start of a line, so a longer key that merely
        // ends in the same letters does not count.
        for (const settings::Key& key : settings::table())
            QVERIFY2(written.contains(QString("\n%1=%2").arg(key.name, key.fallback))
                         || written.contains(QString("]\n%1=%2").arg(key.name, key.fallback)),
                     key.name);
    }

    void values_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");
        // An empty text here means that the file is not checked for that row.
        QTest::addColumn<QString>("stored"); // the key's text in the file afterwards

        // A blank address counts as missing, so the default also replaces it in the file. This
        // differs from the bad numbers below, whose text is kept.
        QTest::newRow("blank address reads as missing") << "ScannerIP=\"  \"" << "scannerIP" << "192.168.100.251"
                                                        << "192.168.100.251";
        QTest::newRow("address kept as written") << "ScannerIP=127.0.0.9" << "scannerIP" << "127.0.0.9" << "127.0.0.9";
        QTest::newRow("timeout") << "DataTimeoutMs=250" << "dataTimeoutMs" << "250" << "250";
        QTest::newRow("timeout off") << "DataTimeoutMs=0" << "dataTimeoutMs" << "0" << "0";
        // Zero is a valid setting that turns the timeout off, but a negative number is refused and
        // the default of 1000 is used, while the file keeps -5.
        QTest::newRow("negative timeout") << "DataTimeoutMs=-5" << "dataTimeoutMs" << "1000" << "-5";
        QTest::newRow("timeout not a number") << "DataTimeoutMs=soon" << "dataTimeoutMs" << "1000" << "soon";
        // Fractions are allowed: 0.5 * 1048576 gives 524288 bytes.
        QTest::newRow("fractional MiB") << "DebugLogMaxMiB=0.5" << "debugLogMaxBytes" << "524288" << "0.5";
        QTest::newRow("no bound") << "DebugLogMaxMiB=0" << "debugLogMaxBytes" << "0" << "0";
        QTest::newRow("bad MiB") << "DebugLogMaxMiB=lots" << "debugLogMaxBytes" << "67108864" << "lots";
        QTest::newRow("debug log yes") << "DebugLog=yes" << "debugLog" << "1" << "yes";
        QTest::newRow("debug log false") << "DebugLog=false" << "debugLog" << "0" << "false";
        QTest::newRow("realtime off") << "RealtimePriority=0" << "realtimePriority" << "0" << "0";
        QTest::newRow("laser follows, blanks around") << "LaserOffOnRobotLoss=\" 1 \"" << "laserOffOnRobotLoss" << "1"
                                                      << " 1 ";
        // This switch is stricter than DebugLog, which accepts yes: only 1, with or without blanks
        // around it, turns it on.
        QTest::newRow("laser follows only for 1") << "LaserOffOnRobotLoss=yes" << "laserOffOnRobotLoss" << "0"
                                                  << "yes";
        // Unquoted commas make an INI list: the text is what was written.
        QTest::newRow("allow list with commas") << "RobotAllowedAddresses=127.0.0.5, 127.0.0.6"
                                                << "robotAllowedAddresses" << "127.0.0.5, 127.0.0.6" << "";
        QTest::newRow("broker trimmed") << "MqttBroker=\" mqtt://127.0.0.1:1883 \"" << "mqttBroker"
                                        << "mqtt://127.0.0.1:1883" << "";
    }
    void values()
    {
        QFETCH(QString, line);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        QFETCH(QString, stored);
        QTemporaryDir dir;
        const settings::Settings s = loadFrom(dir, "[General]\n" + line + "\n");
        // Turns the typed fields into text so that one column can check them all; booleans become
        // 0 or 1. A row for another setting needs an entry here, since an unknown field name
        // yields an empty string.
        const QMap<QString, QString> got {
            {"scannerIP", s.scannerIP},
            {"dataTimeoutMs", QString::number(s.dataTimeoutMs)},
            {"debugLogMaxBytes", QString::number(s.debugLogMaxBytes)},
            {"debugLog", QString::number(s.debugLog)},
            {"realtimePriority", QString::number(s.realtimePriority)},
            {"laserOffOnRobotLoss", QString::number(s.laserOffOnRobotLoss)},
            {"robotAllowedAddresses", s.robotAllowedAddresses},
            {"mqttBroker", s.mqttBroker},
        };
        QCOMPARE(got.value(field), expected);
        // A bad value is not overwritten: the operator's text stays to be mended.
        if (!stored.isEmpty()) {
            QSettings file(dir.filePath("config.txt"), QSettings::IniFormat);
            // The key is whatever stands before the first equals sign: DataTimeoutMs=-5 gives
            // DataTimeoutMs. Keys under [General] are read without a group prefix.
            const QString key = line.section('=', 0, 0);
            QCOMPARE(file.value(key).toString(), stored);
        }
    }

    void storeKeepsOtherKeys()
    {
        QTemporaryDir dir;
        // The result is not needed, only the file. Loading has also added the missing keys, so
        // ProjectID is already there with its default 1 when store() changes it to 4.
        loadFrom(dir, "[General]\nScannerIP=127.0.0.9\nMqttTopic=cell/7\n");
        settings::store(dir.filePath("config.txt"), {{"ScannerIP", "127.0.0.10"}, {"ProjectID", "4"}});
        const settings::Settings s = settings::load(dir.filePath("config.txt"));
        QCOMPARE(s.scannerIP, QString("127.0.0.10"));
        QCOMPARE(s.projectID, QString("4"));
        QCOMPARE(s.mqttTopic, QString("cell/7"));
    }

    // Every key has a row in a table of the manual whose first cell names
    // it, and where the row gives a default, it is the table's.
    void manualDocumentsEveryKey()
    {
        const QString manual = readText(BRIDGE_SOURCE_DIR "/help/HXLD502.md");
        // Without this check an unreadable manual would be reported as a missing row for the first
        // key.
        QVERIFY(!manual.isEmpty());
        QMap<QString, QStringList> rows;
        for (const QString& line : manual.split('\n')) {
            if (!line.startsWith('|'))
                continue;
            const QStringList cells = line.split('|');
            // A line with bars at both ends splits into its cells plus an empty piece on each
            // side, so a row with two cells gives four pieces. Anything shorter has no room for a
            // name and a description.
            if (cells.size() < 4)
                continue;
            // One row may name several keys, separated by commas, and each gets the same cells.
            // The backticks are removed so that the name matches the table, and mid() drops the
            // empty outer pieces.
            for (const QString& name : cells[1].split(','))
                rows.insert(name.trimmed().remove('`'), cells.mid(1, cells.size() - 2));
        }
        for (const settings::Key& key : settings::table()) {
            QVERIFY2(rows.contains(key.name), key.name);
            const QStringList cells = rows.value(key.name);
            // With only two cells the row states no default, so naming the key is enough.
            if (cells.size() < 3)
                continue;
            const QString cell = cells.last().trimmed();
            const QString fallback = key.fallback;
            // The cell may go on after the default, for instance with a unit. An empty default has
            // to be spelled out as "empty", because every text starts with an empty string and the
            // plain comparison would always pass.
            QVERIFY2(fallback.isEmpty() ? cell.startsWith("empty") : cell.startsWith(fallback),
                     qPrintable(QString("%1: manual says %2").arg(key.name, cell)));
        }
    }

    void readmeNamesEveryKey()
    {
        const QString readme = readText(BRIDGE_SOURCE_DIR "/README.md");
        // The backticks are part of the search, so a mention of `DebugLogMaxMiB` does not pass for
        // `DebugLog`.
        for (const settings::Key& key : settings::table())
            QVERIFY2(readme.contains(QString("`%1`").arg(key.name)), key.name);
    }
};

// These tests need no window, so they run with a core application and work without a display.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
