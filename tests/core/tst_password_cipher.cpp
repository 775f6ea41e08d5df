// Password cipher: single DES, ECB, zero padding and stripping.
#include "passwordcipher.h"
#include "sysenvironment.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// bytes copies a QByteArray into a std::string with its explicit size, so zero bytes inside it
// survive; hex turns the cipher bytes back into space-separated lowercase hex for comparison with
// the cipherHex column.
std::string bytes(const QByteArray& b) { return std::string(b.constData(), static_cast<size_t>(b.size())); }
QByteArray hex(const std::string& s) { return QByteArray(s.data(), static_cast<int>(s.size())).toHex(' '); }

}  // namespace

class TestPasswordCipher : public QObject
{
    Q_OBJECT
private slots:
    void knownAnswers_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("cipherHex");
        // All three rows expect one ciphertext: only the first 8 key bytes count, so whatever
        // follows the eighth character must not change the result.
        QTest::newRow("login key, 6 bytes") << QByteArray("123456") << QByteArray("qertuvx,7")
                                            << QByteArray("50 63 ea 67 9b 44 b9 19");
        // The ninth key character takes no part.
        QTest::newRow("key cut to 8 bytes") << QByteArray("123456") << QByteArray("qertuvx,")
                                            << QByteArray("50 63 ea 67 9b 44 b9 19");
        QTest::newRow("key cut, other tail") << QByteArray("123456") << QByteArray("qertuvx,XYZ")
                                             << QByteArray("50 63 ea 67 9b 44 b9 19");
    }

    void knownAnswers()
    {
        QFETCH(QByteArray, plain);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, cipherHex);
        // Six plain bytes are padded with zeros to one 8-byte block, so the expected cipher is 8
        // bytes, and decrypt strips the padding to give back the plain text.
        const std::string cipher = PasswordCipher::encrypt(bytes(plain), bytes(key));
        QCOMPARE(hex(cipher), cipherHex);
        QCOMPARE(QByteArray::fromStdString(PasswordCipher::decrypt(cipher, bytes(key))), plain);
    }

    void shortKeyEqualsZeroFilledKey()
    {
        // The length-taking constructor keeps the five zero bytes; a 3-byte key must act exactly
        // like itself filled with zeros to 8 bytes.
        const std::string zeroFilled("abc\0\0\0\0\0", 8);
        QCOMPARE(PasswordCipher::encrypt("secret", "abc"), PasswordCipher::encrypt("secret", zeroFilled));
        // One changed key character must still change the ciphertext.
        QVERIFY(PasswordCipher::encrypt("secret", "abc") != PasswordCipher::encrypt("secret", "abd"));
    }

    void lengthsAndPadding_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("cipherLength");
        // The cipher length is the plain length rounded up to a multiple of 8 (9 gives 16), and
        // empty input stays empty, with no padding block added.
        QTest::newRow("empty") << 0 << 0;
        QTest::newRow("1") << 1 << 8;
        QTest::newRow("8") << 8 << 8;
        QTest::newRow("9") << 9 << 16;
        QTest::newRow("16") << 16 << 16;
    }

    void lengthsAndPadding()
    {
        QFETCH(int, length);
        QFETCH(int, cipherLength);
        const std::string plain(static_cast<size_t>(length), 'p');
        const std::string cipher = PasswordCipher::encrypt(plain, PasswordCipher::defaultKey);
        QCOMPARE(static_cast<int>(cipher.size()), cipherLength);
        QCOMPARE(PasswordCipher::decrypt(cipher, PasswordCipher::defaultKey), plain);
        // The SysEnvironment wrappers must round-trip the same way, here with a one-character key.
        QCOMPARE(SysEnvironment::desDecrypt(SysEnvironment::desEncrypt(plain, "k"), "k"), plain);
    }

    void decryptStripsOnlyTrailingZeros()
    {
        // Padded to 8 bytes, this holds five zeros at its end; decrypt strips every trailing zero,
        // the plain text's own two included, and keeps the inner one, giving "a\0b".
        const std::string inner("a\0b\0\0", 5);
        const std::string cipher = PasswordCipher::encrypt(inner, "key");
        QCOMPARE(PasswordCipher::decrypt(cipher, "key"), std::string("a\0b", 3));
        QCOMPARE(PasswordCipher::decrypt("", "key"), std::string());
    }

    void partialLastBlockIsZeroFilled()
    {
        // A ciphertext cut short decrypts its tail as a zero-filled block, like the full block.
        const std::string cipher = PasswordCipher::encrypt("abcdefghij", "key");
        // Ten plain bytes give 16 cipher bytes; cutting at 11 leaves 3 bytes of the second block,
        // and filled pads those 3 with zeros back to 16.
        const std::string cut = cipher.substr(0, 11);
        std::string filled = cut;
        filled.resize(16, '\0');
        QCOMPARE(PasswordCipher::decrypt(cut, "key"), PasswordCipher::decrypt(filled, "key"));
    }

    void selfTestPasses() { QVERIFY(PasswordCipher::selfTest()); }

    void keyComesFromTheSettingsFile()
    {
        QTemporaryDir dir;
        SysEnvironment env;
        env.init(dir.path());
        QVERIFY(env.cipherUsable());
        // On a fresh directory the key is the one used in the first known-answer row.
        QCOMPARE(env.passwordKey(), std::string("qertuvx,7"));
        const std::string stored = PasswordCipher::encrypt("pw1", "qertuvx,7");
        // Ciphertexts made with keys that differ only after the eighth byte must compare as
        // matching.
        QVERIFY(env.passwordsMatch(stored, PasswordCipher::encrypt("pw1", "qertuvx,")));
        QVERIFY(!env.passwordsMatch(stored, PasswordCipher::encrypt("pw2", "qertuvx,7")));
        {
            QSettings settings(env.settingsFilePath(), QSettings::IniFormat);
            // The QSettings object is scoped so that its destructor writes the new key to the file
            // before passwordKey reads it again.
            settings.setValue(QStringLiteral("security/password_key"), QStringLiteral("other"));
        }
        QCOMPARE(env.passwordKey(), std::string("other"));
        QVERIFY(env.passwordsMatch(PasswordCipher::encrypt("pw1", "other"), PasswordCipher::encrypt("pw1", "other")));
        // A password stored under the old key no longer matches once the key in the file has
        // changed.
        QVERIFY(!env.passwordsMatch(stored, PasswordCipher::encrypt("pw1", "other")));
    }
};

QTEST_GUILESS_MAIN(TestPasswordCipher)
#include "tst_password_cipher.moc"
