// The agent's datagram texts: splitting into command part and arguments, and operation numbers.
#include "agentprotocol.h"

#include <QtTest>

// Runs the datagram parsing functions directly on byte arrays and strings, with no socket or
// back-end involved.
class TestAgentProtocol : public QObject
{
    Q_OBJECT
private slots:
    void split_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<QString>("commandPart");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no argument part") << QByteArray("PROG0004") << "PROG0004" << QStringList();
        // A mark with nothing after it gives one empty argument, while the row above, which has no
        // mark at all, gives none.
        QTest::newRow("empty argument part") << QString("PROG0009♂").toUtf8() << "PROG0009" << QStringList{""};
        QTest::newRow("folder") << QString("PROG0001♂D:/pictures").toUtf8() << "PROG0001"
                                << QStringList{"D:/pictures"};
        QTest::newRow("path and arguments") << QString("PROG0007C:/tools/player.exe♂-f♀movie.avi").toUtf8()
                                            << "PROG0007C:/tools/player.exe" << QStringList{"-f", "movie.avi"};
        QTest::newRow("empty pieces kept") << QString("PROG000A♂♀♀").toUtf8() << "PROG000A" << QStringList{"", "", ""};
        // The arguments end at the second mark, so "c" after it is not an argument.
        QTest::newRow("third piece ignored") << QString("PROG0007/bin/x♂a♀b♂c").toUtf8() << "PROG0007/bin/x"
                                             << QStringList{"a", "b"};
        // The length is given explicitly so that the zero byte stays inside the array instead of
        // ending the literal.
        QTest::newRow("text ends at a zero byte") << QByteArray("PROG0009\xe2\x99\x82" "17\0" "65", 14)
                                                  << "PROG0009" << QStringList{"17"};
        QTest::newRow("zero byte before the mark") << QByteArray("PROG0009\0\xe2\x99\x82" "17", 13) << "PROG0009"
                                                   << QStringList();
        QTest::newRow("non-ASCII path") << QString("PROG0007/展品/播放器♂幻灯片.ppt").toUtf8()
                                        << "PROG0007/展品/播放器" << QStringList{"幻灯片.ppt"};
    }

    void split()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(QString, commandPart);
        QFETCH(QStringList, arguments);
        const AgentProtocol::ProgramCommand command = AgentProtocol::splitProgramCommand(datagram);
        QCOMPARE(command.commandPart, commandPart);
        QCOMPARE(command.arguments, arguments);
    }

    void operationNumber_data()
    {
        QTest::addColumn<QString>("commandPart");
        QTest::addColumn<int>("number");  // -1: no program command
        QTest::newRow("four digits") << "PROG0007/bin/x" << 7;
        QTest::newRow("hex, upper case") << "PROG000A" << 10;
        QTest::newRow("hex, lower case") << "PROG000b/bin/x" << 11;
        // With nothing after it, the single digit is read as the operation number.
        QTest::newRow("one digit") << "PROG7" << 7;
        // With a path after it, the four characters read are "7/tm", which are not hex, so there
        // is no operation number.
        QTest::newRow("path right after one digit") << "PROG7/tmp/x" << -1;
        // Only "0009" is read as the number; the trailing "1" is not part of it.
        QTest::newRow("only four characters read") << "PROG00091" << 9;
        QTest::newRow("no digits") << "PROG" << -1;
        QTest::newRow("not hex") << "PROGxyz1" << -1;
        QTest::newRow("other prefix") << "PRO00007" << -1;
        QTest::newRow("prefix in lower case") << "prog0007" << -1;
    }

    void operationNumber()
    {
        QFETCH(QString, commandPart);
        QFETCH(int, number);
        // value_or(-1) turns an empty result into the -1 used in the table for "no program
        // command".
        QCOMPARE(AgentProtocol::operationNumber(commandPart).value_or(-1), number);
    }

    void programPath()
    {
        QCOMPARE(AgentProtocol::programPath(QStringLiteral("PROG0007/opt/show/run.sh")), QStringLiteral("/opt/show/run.sh"));
        // A command part made only of the prefix and four digits gives an empty path.
        QCOMPARE(AgentProtocol::programPath(QStringLiteral("PROG0008")), QString());
    }
};

QTEST_GUILESS_MAIN(TestAgentProtocol)
#include "tst_agent_protocol.moc"
