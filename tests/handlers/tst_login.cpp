// Administrator log-in over one connection: passwords compared as decrypted text, mobile
// numbers exactly, every answer with its own status, and no operation row from any of them.
#include "handler_fixture.h"

#include "passwordcipher.h"

#include <QFile>
#include <QSettings>

using namespace handlerfixture;

namespace {

// Address handed to the one Client that every row of login shares, so each row's answer depends on
// the rows before it.
const QString kClient = QStringLiteral("127.0.0.40");
const QString kMobile = QStringLiteral("13912345678");
const QString kUserId = QStringLiteral("U-0001");

// An empty key argument selects the environment's current passwordKey(); only keyFromSettingsFile
// passes a key of its own.
std::string encrypt(const std::string& plain, const std::string& key = std::string())
{
    SysEnvironment* env = SysEnvironment::instance();
    return SysEnvironment::desEncrypt(plain, key.empty() ? env->passwordKey() : key);
}

QByteArray cipher(const std::string& plain, const std::string& key = std::string())
{
    return QByteArray::fromStdString(encrypt(plain, key));
}

// The password field carries the ciphertext bytes unchanged, so rows can send truncated, padded or
// empty ciphertext; software_id is always the same.
QByteArray loginRequest(const QString& mobile, const QByteArray& password)
{
    protobuf_Data::LoginSystem request;
    request.set_bind_mobile(mobile.toStdString());
    request.set_password_des(password.toStdString());
    request.set_software_id("ZQV-1");
    return bytes(request);
}

// A password whose stored ciphertext holds a zero byte.
std::string passwordWithZeroInCipher()
{
    // Tries "pw0", "pw1", … and returns the first plain text whose ciphertext under the current
    // key holds a zero byte; the loop has no other exit.
    for (int i = 0;; ++i) {
        const std::string plain = "pw" + std::to_string(i);
        const std::string encrypted = encrypt(plain);
        if (encrypted.find('\0') != std::string::npos)
            return plain;
    }
}

}  // namespace

class TestLogin : public QObject
{
    Q_OBJECT
private:
    Host m_host;
    Client* m_client = nullptr;

    // Writes the account the host compares against onto the SysEnvironment singleton, so each call
    // replaces the previous row's account.
    static void store(const QString& mobile, const QByteArray& password)
    {
        SysEnvironment::instance()->setUser_Mobile(mobile);
        SysEnvironment::instance()->setPassword_DES(password);
    }

private slots:
    void initTestCase()
    {
        // The host starts with no terminals. User_ID is set before any log-in because every
        // accepted answer must carry it.
        QVERIFY(m_host.start({}));
        SysEnvironment::instance()->setUser_ID(kUserId);
        m_client = new Client(kClient);
        QVERIFY(m_client->connected());
    }

    void cleanupTestCase() { delete m_client; }

    // Rows run in order on one connection, so each answer follows a different one.
    void login_data()
    {
        QTest::addColumn<QString>("storedMobile");
        QTest::addColumn<QByteArray>("storedPassword");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("status");  // 0: no reply at all
        QTest::addColumn<bool>("withUserId");

        // `right` is the stored ciphertext in most rows, which then vary only what is sent.
        const QByteArray right = cipher("hall-2024");
        const std::string zeroPlain = passwordWithZeroInCipher();
        // An empty payload parses as a LoginSystem with every field empty, and nothing is stored,
        // so this row expects an accepted log-in.
        QTest::newRow("seeded empty account, empty request") << QString() << QByteArray() << QByteArray() << 200 << true;
        QTest::newRow("success") << kMobile << right << loginRequest(kMobile, right) << 200 << true;
        // A success does not carry over to another mobile on the same connection: the next request
        // is judged on its own.
        QTest::newRow("other mobile right after a success")
            << kMobile << right << loginRequest(QStringLiteral("13900000000"), right) << 600 << false;
        QTest::newRow("wrong password") << kMobile << right << loginRequest(kMobile, cipher("hall-2025")) << 602 << false;
        QTest::newRow("success right after a refusal") << kMobile << right << loginRequest(kMobile, right) << 200 << true;
        QTest::newRow("mobile with a trailing blank")
            << kMobile << right << loginRequest(kMobile + QLatin1Char(' '), right) << 600 << false;
        QTest::newRow("mobile in other letter case") << QStringLiteral("admin-hall") << right
                                                     << loginRequest(QStringLiteral("Admin-hall"), right) << 600 << false;
        QTest::newRow("password in other letter case")
            << kMobile << right << loginRequest(kMobile, cipher("HALL-2024")) << 602 << false;
        // Eight zero bytes after the nine-character text make the ciphertext one 8-byte DES block
        // longer. The expected 200 shows that trailing zero bytes of the decrypted text do not
        // count in the comparison.
        QTest::newRow("password with an extra block of zero bytes")
            << kMobile << right << loginRequest(kMobile, cipher(std::string("hall-2024") + std::string(8, '\0')))
            << 200 << true;
        // The same case reversed: the longer ciphertext is the stored one and the plain one is
        // sent.
        QTest::newRow("same text under another ciphertext length")
            << kMobile << cipher(std::string("hall-2024") + std::string(8, '\0')) << loginRequest(kMobile, right)
            << 200 << true;
        // Thirteen bytes are not a whole number of 8-byte blocks, and the row expects the same 602
        // as a wrong password.
        QTest::newRow("ciphertext not a whole block") << kMobile << right << loginRequest(kMobile, right.left(13))
                                                      << 602 << false;
        // "ff" does not parse. Status 0 means no reply at all, and the next row shows that the
        // connection still serves requests.
        QTest::newRow("does not parse") << kMobile << right << hex("ff") << 0 << false;
        QTest::newRow("served after one that did not parse")
            << kMobile << right << loginRequest(kMobile, right) << 200 << true;
        // Both ciphertexts hold a zero byte. The expected 200 shows that the stored value is still
        // decrypted and matched.
        QTest::newRow("stored ciphertext holding a zero byte")
            << kMobile << cipher(zeroPlain) << loginRequest(kMobile, cipher(zeroPlain)) << 200 << true;
        QTest::newRow("empty password against a stored one") << kMobile << right << loginRequest(kMobile, QByteArray())
                                                              << 602 << false;
    }
    void login()
    {
        QFETCH(QString, storedMobile);
        QFETCH(QByteArray, storedPassword);
        QFETCH(QByteArray, payload);
        QFETCH(int, status);
        QFETCH(bool, withUserId);

        store(storedMobile, storedPassword);
        // The mark is taken before the exchange so that the last check counts only log rows this
        // request wrote.
        const int mark = logMark();
        // exchange returns every reply gathered for the request. A row with status 0 therefore
        // checks for an empty list.
        const QList<Reply> got = m_client->exchange(0x50010001, payload);
        QCOMPARE(got.size(), status ? 1 : 0);
        if (status) {
            QCOMPARE(got.first().status, quint16(status));
            protobuf_Data::LoginSystem2 answer;
            QVERIFY(MessageIo::parse(answer, got.first().payload));
            // Comparing serialized bytes with a default message that has at most user_id set
            // proves no other answer field is filled.
            protobuf_Data::LoginSystem2 expected;
            if (withUserId)
                expected.set_user_id(kUserId.toStdString());
            QCOMPARE(answer.SerializeAsString(), expected.SerializeAsString());
        }
        // No log-in, accepted or refused, writes an operation-log row.
        QCOMPARE(Host::logsAfter(mark).size(), 0);
    }

    // The key is a setting of the file beside the program, read at each log-in.
    void keyFromSettingsFile()
    {
        const QString path = SysEnvironment::instance()->settingsFilePath();
        {
            // The QSettings object lives only in this block, so it is destroyed and its value
            // written to the file before the requests below.
            QSettings settings(path, QSettings::IniFormat);
            settings.setValue(QStringLiteral("security/password_key"), QStringLiteral("k3y-hall"));
        }
        // The stored ciphertext is made under the file's key, so only a request encrypted with
        // that same key decrypts to matching text.
        store(kMobile, cipher("hall-2024", "k3y-hall"));
        const Reply underFileKey = m_client->ask(0x50010001, loginRequest(kMobile, cipher("hall-2024", "k3y-hall")));
        // The same plain text under PasswordCipher::defaultKey must now be refused, which shows
        // the file's key took the default's place.
        const Reply underDefault = m_client->ask(0x50010001, loginRequest(kMobile, cipher("hall-2024", PasswordCipher::defaultKey)));
        // The file is removed before the comparisons because a failing QCOMPARE returns at once,
        // and a key left in the file would affect later runs.
        QFile::remove(path);
        QCOMPARE(underFileKey.status, quint16(200));
        QCOMPARE(underDefault.status, quint16(602));
    }
};

QTEST_GUILESS_MAIN(TestLogin)
#include "tst_login.moc"
