/*
 * Checks the frame codec from outside: the checksum against fixed values and against a sum
 * computed here, the request and reply writers against exact bytes, and the incremental reader
 * against streams built field by field. The request helper assembles frames apart from the writer
 * under test. describe turns each reader result into a short string, and drain pulls results until
 * the reader asks for more. Together they let each data row state the whole sequence of events a
 * stream yields, plus what stays buffered. Later tests check that nothing is reported early, that
 * reply tails are matched against a type the caller gives, that a device can be read, and that
 * cost stays linear in bytes received.
 */
#include <QBuffer>
#include <QElapsedTimer>
#include <QtEndian>
#include <QtTest>

#include "frame_bytes.h"

#include "framecodec.h"

using FrameCodec::Frame;
using FrameCodec::Reader;

namespace {

using framebytes::le32;
using framebytes::le64;

// The same eight bytes the request writer puts first for FrameCodec::kNoSession, as the first
// writer row shows.
const QByteArray kNoSessionBytes = QByteArray::fromHex("0a0d6f5e4d3c2b1a");

// Builds a request frame field by field, so the reader is checked against bytes that do not come
// from the writer under test.
QByteArray request(quint32 type, quint32 seq, const QByteArray& payload,
                   const QByteArray& session = kNoSessionBytes, qint64 checksumOverride = -1,
                   qint64 tailOverride = -1)
{
    // A negative override means the real checksum is used. Any non-negative value, even one above
    // 32 bits, is written as it stands, which is how the mismatch rows are made.
    const quint64 sum = checksumOverride >= 0 ? quint64(checksumOverride)
                                              : FrameCodec::checksum(payload.constData(), size_t(payload.size()));
    // Layout: session, type, seq, payload length, payload, 8-byte checksum, then the tail, which
    // repeats the type unless overridden. With an empty payload that is 8+4+4+4+8+4 = 32 bytes.
    return session + le32(type) + le32(seq) + le32(quint32(payload.size())) + payload + le64(sum)
           + le32(tailOverride >= 0 ? quint32(tailOverride) : type);
}

// Each result becomes a compact string of only the fields that result sets, so one QStringList
// comparison checks both order and content. NeedMore gives an empty string, but drain never passes
// it here.
QString describe(Reader::Result result, const Frame& frame)
{
    switch (result) {
    case Reader::Result::Complete:
        // The payload is shown in hex, so an empty payload leaves a trailing space, as in "ok
        // 70010000 1 ".
        return QStringLiteral("ok %1 %2 %3")
            .arg(frame.type, 0, 16)
            .arg(frame.seq)
            .arg(QString::fromLatin1(QByteArray(frame.payload, int(frame.length)).toHex()));
    case Reader::Result::ChecksumMismatch:
        return QStringLiteral("checksum %1").arg(frame.seq);
    case Reader::Result::TailMismatch:
        return QStringLiteral("tail %1").arg(frame.tail, 0, 16);
    case Reader::Result::TooLong:
        return QStringLiteral("toolong %1").arg(frame.length, 0, 16);
    case Reader::Result::NeedMore:
        break;
    }
    return QString();
}

// Collects every result until NeedMore. Errors do not end the loop, so a checksum mismatch
// followed by a good frame gives two entries.
QStringList drain(Reader& reader)
{
    QStringList events;
    Frame frame;
    for (;;) {
        const Reader::Result r = reader.next(frame);
        if (r == Reader::Result::NeedMore)
            return events;
        events << describe(r, frame);
    }
}

}  // namespace

class TestFrameCodec : public QObject
{
    Q_OBJECT
private slots:
    void checksum_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<quint64>("expected");
        // The first sum starts at 1 and the second at 0, and the result is second<<16 | first. For
        // "a": 1+0x61 = 0x62 and 0+0x62 = 0x62, giving 0x00620062. For 0xff,0x80: 256 then 384
        // (0x180), and 256 then 640 (0x280).
        QTest::newRow("empty is 1") << QByteArray() << quint64(1);
        QTest::newRow("a") << QByteArray("a") << quint64(0x00620062);
        QTest::newRow("abc") << QByteArray("abc") << quint64(0x024d0127);
        QTest::newRow("Wikipedia") << QByteArray("Wikipedia") << quint64(0x11E60398);
        // Bytes above 0x7f count as unsigned; the long run wraps both sums many times.
        QTest::newRow("high bytes") << QByteArray("\xff\x80", 2) << quint64(0x02800180);
        QTest::newRow("1 MiB of 0xff") << QByteArray(1 << 20, '\xff') << quint64(0x8e88ef11);
    }
    void checksum()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(quint64, expected);
        QCOMPARE(FrameCodec::checksum(bytes.constData(), size_t(bytes.size())), expected);
    }

    // A payload checksummed piece by piece, as a streamed reply takes it, gives what the plain
    // definition gives, across block edges, odd lengths and the points where the sums are reduced;
    // all-0xFF bytes give the largest sums before each reduction.
    void checksumInPieces_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("split");
        QTest::addColumn<int>("offset");  // start of the payload in its buffer, to vary alignment
        QTest::addColumn<bool>("allOnes");
        // Every size is crossed with every split. Splits of 0 and splits beyond the size are
        // included; qMin clamps the latter so the whole payload goes in the first piece.
        for (bool allOnes : {false, true}) {
            for (int size : {1, 31, 32, 33, 5551, 5552, 5553, 70001, 1 << 20}) {
                for (int split : {0, 1, 17, 5552, 256 * 1024})
                    for (int offset : {0, 3})
                        QTest::addRow("%s %d bytes, split at %d, offset %d", allOnes ? "0xff" : "mixed", size, split,
                                      offset)
                            << size << split << offset << allOnes;
            }
        }
    }
    void checksumInPieces()
    {
        QFETCH(int, size);
        QFETCH(int, split);
        QFETCH(int, offset);
        QFETCH(bool, allOnes);
        // The offset bytes before the payload are filled too but are left out of every sum.
        QByteArray buffer(size + offset, Qt::Uninitialized);
        // Deterministic bytes from a linear congruential step seeded by the size, so each size
        // gets its own content and a failure repeats. The top bits of the state make each byte.
        quint32 seed = quint32(size) * 2654435761u;
        for (char& c : buffer) {
            seed = seed * 1103515245u + 12345u;
            c = allOnes ? '\xff' : char(seed >> 23);
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.constData() + offset);
        // The reference sum is reduced after every byte, so it cannot overflow whatever the codec
        // does internally.
        quint64 a = 1;
        quint64 b = 0;
        for (int i = 0; i < size; ++i) {
            a = (a + bytes[i]) % 65521;
            b = (b + a) % 65521;
        }
        const char* payload = buffer.constData() + offset;
        const int first = qMin(split, size);
        // The first piece's result seeds continueChecksum, so the pair must equal one pass over
        // all the bytes.
        const quint64 sum = FrameCodec::continueChecksum(FrameCodec::checksum(payload, size_t(first)), payload + first,
                                                         size_t(size - first));
        QCOMPARE(sum, b << 16 | a);
    }

    void writers_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<QByteArray>("expectedHex");
        // Expected bytes are little-endian hex: "00000170" is type 0x70010000. An empty payload
        // still carries a checksum of 1.
        QTest::newRow("empty request is 32 bytes")
            << FrameCodec::requestFrame(FrameCodec::kNoSession, 0x70010000, 1, QByteArray())
            << QByteArray("0a0d6f5e4d3c2b1a" "00000170" "01000000" "00000000"
                          "0100000000000000" "00000170");
        // A reply has no session field but has four bytes of flags and a two-byte status after
        // seq. 200 is "c800", giving 4+4+4+2+4+8+4 = 30 bytes.
        QTest::newRow("empty reply is 30 bytes")
            << FrameCodec::replyFrame(0x70010000, 1, 0, 200, QByteArray())
            << QByteArray("00000170" "01000000" "00000000" "c800" "00000000"
                          "0100000000000000" "00000170");
        // The checksum field holds the sum of "abc", 0x024d0127, in eight bytes with a zero high
        // half.
        QTest::newRow("request with payload and session id")
            << FrameCodec::requestFrame(Q_UINT64_C(0x0807060504030201), 0x30010001, 0xa1b2c3d4,
                                        QByteArray("abc"))
            << QByteArray("0102030405060708" "01000130" "d4c3b2a1" "03000000" "616263"
                          "27014d0200000000" "01000130");
        QTest::newRow("reply with flags, status and payload")
            << FrameCodec::replyFrame(0x50010001, 7, 0x00000f03, 402, QByteArray("abc"))
            << QByteArray("01000150" "07000000" "030f0000" "9201" "03000000" "616263"
                          "27014d0200000000" "01000150");
    }
    void writers()
    {
        QFETCH(QByteArray, frame);
        QFETCH(QByteArray, expectedHex);
        QCOMPARE(frame.toHex(), expectedHex);
    }

    void reader_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<int>("chunk");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<int>("leftBuffered");

        const QByteArray hb = request(0x70010000, 1, QByteArray());
        const QByteArray second = request(0x30010001, 2, QByteArray("\x01\x02", 2));
        QTest::newRow("whole frame") << hb << 0 << QStringList{"ok 70010000 1 "} << 0;
        QTest::newRow("one byte at a time, dispatched once")
            << hb << 1 << QStringList{"ok 70010000 1 "} << 0;
        // 32 bytes make the smallest request, so 31 leave the reader waiting with all of them
        // buffered.
        QTest::newRow("31 bytes wait") << hb.left(31) << 0 << QStringList() << 31;
        QTest::newRow("two frames in one chunk, in order")
            << hb + second << 0 << QStringList{"ok 70010000 1 ", "ok 30010001 2 0102"} << 0;
        // The partial second frame stays buffered as 10 bytes for a later append.
        QTest::newRow("valid frame plus 10 bytes of the next")
            << hb + second.left(10) << 0 << QStringList{"ok 70010000 1 "} << 10;
        // A leftBuffered of 0 shows that the bytes after the bad tail were discarded, not kept for
        // a later call.
        QTest::newRow("tail mismatch drops everything behind it")
            << request(0x30010001, 3, QByteArray("x"), kNoSessionBytes, -1, 0x30010002) + hb + hb
            << 0 << QStringList{"tail 30010002"} << 0;
        // Length and tail are intact here, so the reader skips exactly that frame and goes on to
        // the next.
        QTest::newRow("checksum mismatch drops only that frame")
            << request(0x30010001, 3, QByteArray("x"), kNoSessionBytes, 5) + hb << 0
            << QStringList{"checksum 3", "ok 70010000 1 "} << 0;
        // The high half is compared too: the low 32 bits are right, yet the frame fails.
        QTest::newRow("checksum with a non-zero high half fails")
            << request(0x70010000, 4, QByteArray("abc"), kNoSessionBytes,
                       qint64(Q_UINT64_C(0x100000000) | 0x024d0127))
            << 0 << QStringList{"checksum 4"} << 0;
        // The request reader yields a frame whatever its session bytes hold.
        QTest::newRow("other session id is still a frame")
            << request(0x70010000, 5, QByteArray(), QByteArray(8, '\x11')) << 0
            << QStringList{"ok 70010000 5 "} << 0;

        // 8+4+4 header bytes; with the 4-byte length and 100 body bytes, the waiting row keeps 120
        // buffered.
        const QByteArray head = kNoSessionBytes + le32(0x70010000) + le32(9);
        QTest::newRow("length 0x7FFFFFF0 waits for its body")
            << head + le32(0x7FFFFFF0) + QByteArray(100, 'z') << 0 << QStringList() << 120;
        // A length with the top bit set is refused as soon as it is read, without waiting for the
        // body, and the buffer is dropped.
        QTest::newRow("length 0x80000000 is too long")
            << head + le32(0x80000000) + QByteArray(100, 'z') << 0
            << QStringList{"toolong 80000000"} << 0;
        QTest::newRow("length 0xFFFFFFFF is too long")
            << head + le32(0xFFFFFFFF) + QByteArray(12, 'z') << 0
            << QStringList{"toolong ffffffff"} << 0;
    }
    void reader()
    {
        QFETCH(QByteArray, stream);
        QFETCH(int, chunk);
        QFETCH(QStringList, events);
        QFETCH(int, leftBuffered);

        Reader reader(FrameCodec::Kind::Request);
        QStringList seen;
        // Chunk 0 feeds the stream in one append; otherwise it goes in pieces of that size,
        // draining after each.
        if (chunk == 0) {
            reader.append(stream.constData(), size_t(stream.size()));
            seen = drain(reader);
        } else {
            for (int at = 0; at < stream.size(); at += chunk) {
                const int n = qMin(chunk, stream.size() - at);
                reader.append(stream.constData() + at, size_t(n));
                const QStringList now = drain(reader);
                // Nothing is reported before the last byte of the frame is in.
                if (!now.isEmpty())
                    QCOMPARE(at + n, stream.size());
                seen += now;
            }
        }
        QCOMPARE(seen, events);
        // What the reader still holds after all results, which shows which errors drop bytes.
        QCOMPARE(int(reader.bufferedSize()), leftBuffered);
    }

    void replyReader()
    {
        const QByteArray reply = FrameCodec::replyFrame(0x30010007, 11, 0x0f03, 200, "xyz");
        Reader reader(FrameCodec::Kind::Reply);
        // All but the last byte: a reply is not complete before its tail is in.
        reader.append(reply.constData(), size_t(reply.size() - 1));
        Frame frame;
        QCOMPARE(reader.next(frame), Reader::Result::NeedMore);
        reader.append(reply.constData() + reply.size() - 1, 1);
        QCOMPARE(reader.next(frame), Reader::Result::Complete);
        QCOMPARE(frame.type, 0x30010007u);
        QCOMPARE(frame.seq, 11u);
        QCOMPARE(frame.updateFlags, 0x0f03u);
        QCOMPARE(frame.status, quint16(200));
        QCOMPARE(QByteArray(frame.payload, int(frame.length)), QByteArray("xyz"));

        // The slave link matches the tail with the type it asked for, not the reply's own type.
        QByteArray otherType = reply;
        // Overwrites the leading type field; the tail still holds 0x30010007, which the expected
        // type matches.
        qToLittleEndian<quint32>(0x12345678, otherType.data());
        reader.append(otherType.constData(), size_t(otherType.size()));
        QCOMPARE(reader.next(frame, 0x30010007), Reader::Result::Complete);
        reader.append(reply.constData(), size_t(reply.size()));
        // The untouched reply fails when a different type is expected, and the reader's buffer is
        // emptied.
        QCOMPARE(reader.next(frame, 0x30010008), Reader::Result::TailMismatch);
        QCOMPARE(reader.bufferedSize(), size_t(0));
    }

    void appendFromDevice()
    {
        QByteArray bytes = request(0x70010000, 1, QByteArray(100000, 'q'));
        QBuffer device(&bytes);
        QVERIFY(device.open(QIODevice::ReadOnly));
        Reader reader(FrameCodec::Kind::Request);
        // One call takes everything the device holds: 32 frame bytes plus the 100000-byte payload.
        QCOMPARE(reader.appendFrom(&device), qint64(bytes.size()));
        QCOMPARE(drain(reader).size(), 1);
    }

    // A quadratic reader needs hours for these; a linear one well under a second.
    void linearInBytesReceived()
    {
        QElapsedTimer timer;
        timer.start();

        // 200000 heartbeats of 32 bytes go in as 6.4 million bytes in one append. Then 16 MiB is
        // fed 64 bytes at a time, about 262 thousand appends, each followed by next calls.
        const QByteArray hb = request(0x70010000, 1, QByteArray());
        QByteArray many;
        for (int i = 0; i < 200000; ++i)
            many += hb;
        Reader reader(FrameCodec::Kind::Request);
        reader.append(many.constData(), size_t(many.size()));
        int count = 0;
        Frame frame;
        while (reader.next(frame) == Reader::Result::Complete)
            ++count;
        QCOMPARE(count, 200000);

        const QByteArray big = request(0x70010000, 2, QByteArray(16 << 20, 'b'));
        int frames = 0;
        for (int at = 0; at < big.size(); at += 64) {
            reader.append(big.constData() + at, size_t(qMin(64, big.size() - at)));
            while (reader.next(frame) == Reader::Result::Complete)
                ++frames;
        }
        QCOMPARE(frames, 1);
        // Thirty seconds leaves room for slow builds while still failing a reader whose work grows
        // with the square of the bytes.
        QVERIFY2(timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
    }
};

QTEST_GUILESS_MAIN(TestFrameCodec)
#include "tst_framecodec.moc"
