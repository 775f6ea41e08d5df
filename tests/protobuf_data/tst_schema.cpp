/*
 * Checks the generated protobuf_Data schema against the tables in expected_schema.h, then pins
 * down how the protobuf runtime and the MessageIo helpers encode, decode, merge and copy its
 * messages. Each data-driven slot is paired with a *_data slot that adds rows read through QFETCH.
 * Descriptor checks read the generated pool, golden-byte rows compare serialized output with hex
 * text, and parse rows feed raw bytes back in. A RuntimeLog instance redirects the protobuf log
 * handler for one test's lifetime so UTF-8 reports can be counted, and reflection helpers let one
 * same-shaped type write bytes that another reads.
 */
#include <QtTest>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <memory>
#include <string>

#include "expected_schema.h"
#include "manager_center_control.pb.h"
#include "manager_mediashow.pb.h"
#include "message_io.h"

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::Reflection;

using MessagePtr = std::shared_ptr<const Message>;
// Registers the shared pointer with Qt's meta-type system so a QTest column can hold messages of
// any concrete type; pointing to const lets several rows share one prototype, as multimedia is
// shared in parseResult_data.
Q_DECLARE_METATYPE(MessagePtr)

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so the spaces grouping tags and
// values in the golden strings don't change the bytes.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// Gives the same bytes as hex() but as std::string for generated setters; passing the length
// explicitly keeps embedded zero bytes instead of stopping at the first one.
std::string raw(const char* text)
{
    const QByteArray bytes = hex(text);
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Collects what the protobuf runtime logs while it is alive (it reports invalid UTF-8 this way).
class RuntimeLog
{
public:
    // The shared list is cleared before record is installed, so a test sees only lines logged
    // while this object lives; the old handler is kept so the destructor can put it back.
    RuntimeLog()
    {
        lines().clear();
        m_previous = google::protobuf::SetLogHandler(&record);
    }
    // Copying is deleted so the previous handler is restored exactly once.
    ~RuntimeLog() { google::protobuf::SetLogHandler(m_previous); }
    RuntimeLog(const RuntimeLog&) = delete;
    RuntimeLog& operator=(const RuntimeLog&) = delete;

    // A function-local static is used because record is a plain function pointer with no object to
    // write into; every RuntimeLog instance shares this one list.
    static QStringList& lines()
    {
        static QStringList collected;
        return collected;
    }

private:
    // Has the protobuf LogHandler signature; level, file and line are dropped and only the text is
    // kept, which the tests search for a field's full name and for "parsing" or "serializing".
    static void record(google::protobuf::LogLevel, const char*, int, const std::string& message)
    {
        lines() << QString::fromStdString(message);
    }

    google::protobuf::LogHandler* m_previous = nullptr;
};

// Message-typed fields are named by their message type so the table shows which sub-message they
// hold; every other type uses protobuf's lower-case type name such as uint32 or bytes.
QString fieldTypeName(const FieldDescriptor* field)
{
    if (field->type() == FieldDescriptor::TYPE_MESSAGE)
        return QString::fromStdString(field->message_type()->name());
    return QString::fromLatin1(field->type_name());
}

// "number name [repeated] type" of one declared field, in the form of the expected table.
QString describe(const FieldDescriptor* field)
{
    // For a repeated string field 3 named x this yields "3 x repeated string"; for a singular
    // field the %3 slot takes an empty string, giving "3 x string".
    return QStringLiteral("%1 %2 %3%4")
        .arg(field->number())
        .arg(QString::fromStdString(field->name()),
             field->is_repeated() ? QStringLiteral("repeated ") : QString(),
             fieldTypeName(field));
}

// Every schema message lives in package protobuf_Data, so the bare name is qualified first; an
// unknown name gives null, which callers check with QVERIFY.
const Descriptor* findMessage(const QString& name)
{
    return DescriptorPool::generated_pool()->FindMessageTypeByName(
        "protobuf_Data." + name.toStdString());
}

// New() on the generated prototype allocates a fresh empty instance of the concrete type, owned by
// the returned pointer, so a message can be built from its descriptor alone.
std::unique_ptr<Message> newMessage(const Descriptor* descriptor)
{
    return std::unique_ptr<Message>(
        MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

// Gives every field a value that is not its default, distinct per field number.
void fillEveryField(Message& message, int depth = 0)
{
    const Descriptor* descriptor = message.GetDescriptor();
    const Reflection* reflection = message.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        const int number = field->number();
        // The trailing two bytes form a valid UTF-8 sequence, so string fields pass the runtime's
        // UTF-8 check while still holding a non-ASCII character.
        const std::string text = "text-" + std::to_string(number) + "-\xC3\xBC";
        // Bytes values begin with a zero byte and 0xFF, which a string field would reject as
        // UTF-8, so reading them through a string field would fail the parse.
        const std::string blob = std::string("\x00\xFF", 2) + std::to_string(number);
        // Repeated fields are visited twice so repeated strings and messages get two elements
        // through the Add calls.
        const int copies = field->is_repeated() ? 2 : 1;
        for (int copy = 0; copy < copies; ++copy) {
            switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_UINT32:
                // Any value from 4000000000 upward needs all five varint bytes of a uint32, so
                // values far from zero are exercised.
                reflection->SetUInt32(&message, field, 4000000000u + static_cast<quint32>(number));
                break;
            case FieldDescriptor::CPPTYPE_UINT64:
                // Setting bit 63 makes the value need ten varint bytes, the longest uint64 form.
                reflection->SetUInt64(&message, field, (quint64(1) << 63) + static_cast<quint64>(number));
                break;
            case FieldDescriptor::CPPTYPE_INT32:
                // Field numbers start at 1, so the value is always negative and never the default
                // 0; a negative int32 is sign-extended to ten bytes on the wire.
                reflection->SetInt32(&message, field, -number);
                break;
            case FieldDescriptor::CPPTYPE_BOOL:
                // true is the only non-default bool, so every bool field gets the same value.
                reflection->SetBool(&message, field, true);
                break;
            case FieldDescriptor::CPPTYPE_STRING: {
                const std::string& value = field->type() == FieldDescriptor::TYPE_BYTES ? blob : text;
                // SetString works only on singular fields, so repeated strings are appended
                // instead.
                if (field->is_repeated())
                    reflection->AddString(&message, field, value);
                else
                    reflection->SetString(&message, field, value);
                break;
            }
            case FieldDescriptor::CPPTYPE_MESSAGE:
                // Recursion stops three levels below the top message; sub-message fields deeper
                // than that stay unset and are not written.
                if (depth < 3) {
                    // AddMessage appends a new element, MutableMessage creates the singular
                    // sub-message if absent; either way the child is filled by the same rules.
                    Message* child = field->is_repeated() ? reflection->AddMessage(&message, field)
                                                          : reflection->MutableMessage(&message, field);
                    fillEveryField(*child, depth + 1);
                }
                break;
            default:
                // QFAIL records the failure and returns from this helper only; the calling slot
                // keeps running after the call.
                QFAIL(qPrintable("type not used by the schema: " + describe(field)));
            }
        }
    }
}

// Several messages carry ipv4 as field 1, so one template builds each of them with only that field
// set, ready to go into a MessagePtr column.
template <typename M>
MessagePtr withIpv4(quint32 address)
{
    auto message = std::make_shared<M>();
    message->set_ipv4(address);
    return message;
}

// Packs the octets most significant first: 3221225472 + 11010048 + 256 + 20 = 3232235796, whose
// varint after tag 08 is the five bytes used in goldenBytes_data.
constexpr quint32 kAddress192_168_1_20 = (192u << 24) | (168u << 16) | (1u << 8) | 20u;

} // namespace

// QtTest runs the private slots in declaration order; a slot with a matching _data slot runs once
// per row added there.
class TestSchema : public QObject
{
    Q_OBJECT

private slots:
    void declaredMessageOrder_data();
    void declaredMessageOrder();
    void messageFields_data();
    void messageFields();
    void goldenBytes_data();
    void goldenBytes();
    void parseResult_data();
    void parseResult();
    void invalidUtf8IsStillSent();
    void unknownFieldsTravelOn();
    void sameShapeGroups_data();
    void sameShapeGroups();
    void mergeAndCopyRules();
    void messageIoHelpers();
};

void TestSchema::declaredMessageOrder_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QStringList>("expectedOrder");

    QStringList centerControl;
    for (const ExpectedMessage& message : kCenterControlMessages)
        centerControl << QString::fromLatin1(message.name);
    QStringList mediashow;
    for (const ExpectedMessage& message : kMediashowMessages)
        mediashow << QString::fromLatin1(message.name);
    // Pinning the table sizes makes a dropped row fail here instead of silently shrinking the
    // order comparison.
    QCOMPARE(centerControl.size(), 52);
    QCOMPARE(mediashow.size(), 50);

    QTest::newRow("control") << "manager_center_control.proto" << centerControl;
    QTest::newRow("mediashow") << "manager_mediashow.proto" << mediashow;
}

void TestSchema::declaredMessageOrder()
{
    QFETCH(QString, fileName);
    QFETCH(QStringList, expectedOrder);

    // The generated pool holds a file only when its generated code is linked into this test, so a
    // null result means the schema is absent.
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(fileName.toStdString());
    QVERIFY2(file, "schema file not registered at start-up");
    QCOMPARE(QString::fromStdString(file->package()), QStringLiteral("protobuf_Data"));
    QCOMPARE(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    // A flat list of messages and nothing else.
    QCOMPARE(file->dependency_count(), 0);
    QCOMPARE(file->enum_type_count(), 0);
    QCOMPARE(file->service_count(), 0);
    QCOMPARE(file->extension_count(), 0);
    // A serialized size of zero means no file option is set at all, not only the ones checked by
    // name.
    QCOMPARE(int(file->options().ByteSizeLong()), 0);

    QStringList declared;
    for (int i = 0; i < file->message_type_count(); ++i)
        declared << QString::fromStdString(file->message_type(i)->name());
    // Comparing whole lists checks both which messages exist and the order they are declared in.
    QCOMPARE(declared, expectedOrder);
}

void TestSchema::messageFields_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("expectedFields");

    // Each table entry becomes one row named after its message; its fields text is split on
    // comma-space into strings that must match what describe() produces.
    const auto addRows = [](const char* fileName, const ExpectedMessage* begin, const ExpectedMessage* end) {
        for (const ExpectedMessage* message = begin; message != end; ++message) {
            QTest::newRow(message->name) << QString::fromLatin1(fileName) << QString::fromLatin1(message->name)
                                         << QString::fromLatin1(message->fields).split(QStringLiteral(", "));
        }
    };
    addRows("manager_center_control.proto", std::begin(kCenterControlMessages), std::end(kCenterControlMessages));
    addRows("manager_mediashow.proto", std::begin(kMediashowMessages), std::end(kMediashowMessages));
}

void TestSchema::messageFields()
{
    QFETCH(QString, fileName);
    QFETCH(QString, message);
    QFETCH(QStringList, expectedFields);

    const Descriptor* descriptor = findMessage(message);
    QVERIFY(descriptor);
    // Catches a message that exists but is declared in the other file than the table says.
    QCOMPARE(QString::fromStdString(descriptor->file()->name()), fileName);
    QCOMPARE(descriptor->nested_type_count(), 0);
    QCOMPARE(descriptor->enum_type_count(), 0);
    QCOMPARE(descriptor->oneof_decl_count(), 0);
    QCOMPARE(descriptor->extension_range_count(), 0);
    QCOMPARE(descriptor->reserved_range_count(), 0);
    QCOMPARE(int(descriptor->options().ByteSizeLong()), 0);

    QStringList declared;
    // Starting at 0 is enough because field numbers are at least 1; requiring strictly greater
    // numbers also rejects duplicates.
    int previousNumber = 0;
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        declared << describe(field);
        QVERIFY2(field->number() > previousNumber, "fields must be declared in ascending number order");
        previousNumber = field->number();
        QVERIFY(!field->has_default_value());
        QVERIFY(!field->has_json_name());
        QCOMPARE(int(field->options().ByteSizeLong()), 0);
        if (field->type() == FieldDescriptor::TYPE_MESSAGE)
            QCOMPARE(field->message_type()->file(), descriptor->file());
        else
            QVERIFY2(!field->has_presence() || field->is_repeated(), "scalars use implicit presence");
    }
    QCOMPARE(declared, expectedFields);
}

void TestSchema::goldenBytes_data()
{
    QTest::addColumn<MessagePtr>("message");
    QTest::addColumn<QByteArray>("expected");

    {
        // Traced tag by tag: field 1 varint gives 08 01; field 2 string gives 12 01 54; field 5
        // gives 28 01; field 7 holds 300 as 38 AC 02; field 9 holds the 2-byte sub-message 08 02
        // behind tag 4A. Total 2+3+2+3+4 = 14 bytes.
        auto timer = std::make_shared<protobuf_Data::Timer_Control_Data>();
        timer->set_sn(1);
        timer->set_timer_name("T");
        timer->set_is_exec_start_time(true);
        timer->set_lastupdatetime(300);
        timer->add_point_array()->set_id(2);
        QTest::newRow("Timer_Control_Data example, 14 bytes") << MessagePtr(timer) << hex("0801 120154 2801 38AC02 4A020802");
    }

    const QByteArray address = hex("08 94 82 A0 85 0C");
    QTest::newRow("ipv4 in Config_Upload2") << withIpv4<protobuf_Data::Config_Upload2>(kAddress192_168_1_20) << address;
    QTest::newRow("ipv4 in Base_Config2") << withIpv4<protobuf_Data::Base_Config2>(kAddress192_168_1_20) << address;
    QTest::newRow("ipv4 in Forward_Control_Update") << withIpv4<protobuf_Data::Forward_Control_Update>(kAddress192_168_1_20) << address;
    QTest::newRow("ipv4 in Keyboad_Control_Update") << withIpv4<protobuf_Data::Keyboad_Control_Update>(kAddress192_168_1_20) << address;
    QTest::newRow("ipv4 in Mouse_Control_Update") << withIpv4<protobuf_Data::Mouse_Control_Update>(kAddress192_168_1_20) << address;
    QTest::newRow("ipv4 in PPT_Update") << withIpv4<protobuf_Data::PPT_Update>(kAddress192_168_1_20) << address;
    QTest::newRow("ipv4 in Video_Update") << withIpv4<protobuf_Data::Video_Update>(kAddress192_168_1_20) << address;
    QTest::newRow("ipv4 in Picture_Update") << withIpv4<protobuf_Data::Picture_Update>(kAddress192_168_1_20) << address;
    QTest::newRow("ipv4 in RAR_Update") << withIpv4<protobuf_Data::RAR_Update>(kAddress192_168_1_20) << address;

    {
        auto forward = std::make_shared<protobuf_Data::Forward_Control>();
        forward->set_recieve_hex_cmd("A");
        // The tag (17<<3)|2 = 138 exceeds seven bits, so it becomes the varint 8A 01: low bits 10
        // with the continuation bit, then 138>>7 = 1.
        QTest::newRow("field 17 has a two-byte tag") << MessagePtr(forward) << hex("8A01 01 41");
    }
    {
        auto config = std::make_shared<protobuf_Data::CenterControl_Config>();
        config->set_db_backup_time(1);
        config->set_all_switch_close("Z");
        // Field 17 varint gives tag 136 = 88 01, field 19 length-delimited gives 154 = 9A 01; both
        // need two tag bytes.
        QTest::newRow("CenterControl_Config fields 17 and 19") << MessagePtr(config) << hex("8801 01 9A01 01 5A");
    }
    {
        auto base = std::make_shared<protobuf_Data::Base_Config>();
        base->set_is_tcp_cmd(true);
        // (16<<3)|0 = 128 is the first tag that needs two bytes, 80 01.
        QTest::newRow("Base_Config bool field 16") << MessagePtr(base) << hex("8001 01");
    }
    {
        auto button = std::make_shared<protobuf_Data::Button_Config>();
        button->set_image02_md5(std::string("\x00", 1));
        // (37<<3)|2 = 298 gives 298&127 = 42, plus 128 = AA, then 298>>7 = 2; the zero value byte
        // shows bytes fields keep embedded zeros.
        QTest::newRow("Button_Config field 37") << MessagePtr(button) << hex("AA02 01 00");
    }
    {
        auto log = std::make_shared<protobuf_Data::System_Log>();
        log->set_message_code(-1);
        // An int32 is sign-extended to 64 bits before varint encoding, so -1 fills all ten bytes.
        QTest::newRow("negative int32 takes ten bytes") << MessagePtr(log) << hex("28 FFFFFFFFFFFFFFFFFF01");
    }
    {
        auto check = std::make_shared<protobuf_Data::Check_File>();
        check->set_file_type(-2);
        QTest::newRow("negative Check_File.file_type") << MessagePtr(check) << hex("10 FEFFFFFFFFFFFFFFFF01");
    }
    {
        auto button = std::make_shared<protobuf_Data::Button_Config>();
        button->set_positionx(-3);
        QTest::newRow("negative Button_Config.positionX") << MessagePtr(button) << hex("58 FDFFFFFFFFFFFFFFFF01");
    }
    {
        auto point = std::make_shared<protobuf_Data::Point_Timer_Data>();
        point->set_timer_interval(300);
        // 300 = 2*128 + 44: the low group 44 with the continuation bit set is AC, then 02.
        QTest::newRow("uint32 300 takes two bytes") << MessagePtr(point) << hex("20 AC02");
    }
    {
        auto login = std::make_shared<protobuf_Data::LoginSystem2>();
        // ~0 sets all 64 bits, the longest uint64 varint; repeated strings are written as one
        // record per element in insertion order.
        login->set_session_id(~quint64(0));
        login->add_center_control_id_array("A");
        login->add_center_control_id_array("B");
        QTest::newRow("repeated string and largest uint64")
            << MessagePtr(login) << hex("1201 41 1201 42 20 FFFFFFFFFFFFFFFFFF01");
    }
    {
        auto answer = std::make_shared<protobuf_Data::Request_sn2>();
        answer->set_is_multimedia_ff(true);
        answer->set_terminal_name("N");
        // The first record is tag 10, field 2 as a varint, since (2<<3)|0 = 16.
        QTest::newRow("Request_sn2 starts at field 2") << MessagePtr(answer) << hex("1001 4201 4E");
    }
    // Proto3 scalars holding their default are not written, so an untouched message serializes to
    // nothing.
    QTest::newRow("all default is zero bytes") << MessagePtr(std::make_shared<protobuf_Data::Base_Config>()) << QByteArray();
    {
        auto outer = std::make_shared<protobuf_Data::CenterControl_Config1>();
        // Calling mutable_cc_config() alone makes the sub-message present, so it is written as tag
        // 12 with length 00 even though all its fields are default.
        outer->mutable_cc_config();
        QTest::newRow("present empty sub-message") << MessagePtr(outer) << hex("1200");
    }
    {
        auto list = std::make_shared<protobuf_Data::Terminal_Init2>();
        list->add_init_data_array()->set_ipv4(1);
        list->add_init_data_array();
        list->add_init_data_array()->set_ipv4(2);
        // The middle element has no set fields but still takes a zero-length record, so the list
        // stays three long on the wire.
        QTest::newRow("all-default middle row") << MessagePtr(list) << hex("0A020801 0A00 0A020802");
    }
}

void TestSchema::goldenBytes()
{
    QFETCH(MessagePtr, message);
    QFETCH(QByteArray, expected);

    QByteArray bytes;
    // MessageIo::serialize reports success through its return value and writes into the given
    // array.
    QVERIFY(MessageIo::serialize(*message, bytes));
    // Comparing hex text with spaces gives readable byte-by-byte diffs when a row fails.
    QCOMPARE(bytes.toHex(' '), expected.toHex(' '));
    // The written length must agree with the size the runtime computes up front.
    QCOMPARE(size_t(bytes.size()), message->ByteSizeLong());

    // New() on the row's message gives an empty message of the same concrete type, so the parse
    // side needs no type name.
    std::unique_ptr<Message> parsed(message->New());
    QVERIFY(MessageIo::parse(*parsed, expected));
    QCOMPARE(MessageIo::toBytes(*parsed).toHex(' '), expected.toHex(' '));
}

void TestSchema::parseResult_data()
{
    QTest::addColumn<MessagePtr>("prototype");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("parses");
    QTest::addColumn<QString>("loggedField");

    // One shared prototype; each row gets its own fresh instance through New() in parseResult.
    const MessagePtr multimedia = std::make_shared<protobuf_Data::Multimedia>();
    QTest::newRow("empty payload") << multimedia << QByteArray() << true << QString();
    // C3 starts a two-byte UTF-8 sequence but 28 cannot continue it, so the string field fails to
    // parse and the log names the field.
    QTest::newRow("invalid UTF-8 in a string field")
        << multimedia << hex("0801 1202C328") << false << "protobuf_Data.Multimedia.media_name";
    // Only the tag changes, 22 (field 4) instead of 12 (field 2), pointing the same payload at a
    // bytes field, which accepts any bytes.
    QTest::newRow("same bytes in a bytes field") << multimedia << hex("0801 2202C328") << true << QString();
    QTest::newRow("invalid UTF-8 in a repeated string")
        << MessagePtr(std::make_shared<protobuf_Data::LoginSystem2>()) << hex("1202C328") << false
        << "protobuf_Data.LoginSystem2.center_control_id_array";
    QTest::newRow("invalid UTF-8 in a nested string")
        << MessagePtr(std::make_shared<protobuf_Data::Config_Upload>()) << hex("2204 1202C328") << false
        << "protobuf_Data.Base_Config.video_player_path";
    QTest::newRow("invalid UTF-8 behind a two-byte tag")
        << MessagePtr(std::make_shared<protobuf_Data::Forward_Control>()) << hex("8A0102C328") << false
        << "protobuf_Data.Forward_Control.Recieve_Hex_Cmd";
    QTest::newRow("data cut inside a string") << multimedia << hex("120541") << false << QString();
    QTest::newRow("data cut inside a varint") << multimedia << hex("08AC") << false << QString();
    // Tag 00 means field number 0, which is never valid.
    QTest::newRow("zero tag among valid records") << multimedia << hex("0801 00 1801") << false << QString();
    // 0C is field 1 with wire type 4, an end-group marker with no open group.
    QTest::newRow("end-group tag without a group") << multimedia << hex("0801 0C") << false << QString();
    // Ten FF bytes then 01 make eleven bytes, one more than the ten a 64-bit varint may use.
    QTest::newRow("varint longer than ten bytes") << multimedia << hex("08 FFFFFFFFFFFFFFFFFFFF01") << false << QString();
    QTest::newRow("sub-message longer than its parent")
        << MessagePtr(std::make_shared<protobuf_Data::CenterControl_Config1>()) << hex("1203 0801") << false << QString();
    QTest::newRow("sub-message that does not parse")
        << MessagePtr(std::make_shared<protobuf_Data::CenterControl_Config1>()) << hex("1201 08") << false << QString();
    // 99<<3 = 792 = 6*128 + 24, giving 98 06; the unknown field is kept and written back after the
    // known one.
    QTest::newRow("undeclared field number") << multimedia << hex("0801 9806 07") << true << QString();
    // 0D is field 1 with wire type 5; a declared number with the wrong wire type is kept as an
    // unknown field instead of failing.
    QTest::newRow("declared number, other wire type") << multimedia << hex("0D01020304") << true << QString();
}

void TestSchema::parseResult()
{
    QFETCH(MessagePtr, prototype);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, parses);
    QFETCH(QString, loggedField);

    // Created before parsing so lines logged during parse are caught; the destructor restores the
    // previous handler when the row ends.
    RuntimeLog log;
    std::unique_ptr<Message> message(prototype->New());
    QCOMPARE(MessageIo::parse(*message, bytes), parses);
    if (loggedField.isEmpty()) {
        QCOMPARE(RuntimeLog::lines(), QStringList());
    } else {
        // Exactly one line, and "parsing" tells it apart from the report logged on the serializing
        // side.
        QCOMPARE(RuntimeLog::lines().size(), 1);
        QVERIFY2(RuntimeLog::lines().constFirst().contains(loggedField), qPrintable(RuntimeLog::lines().constFirst()));
        QVERIFY(RuntimeLog::lines().constFirst().contains(QLatin1String("parsing")));
    }
    if (parses) // every accepted input here is in canonical order, so it is written back unchanged
        QCOMPARE(MessageIo::toBytes(*message).toHex(' '), bytes.toHex(' '));
}

void TestSchema::invalidUtf8IsStillSent()
{
    RuntimeLog log;
    protobuf_Data::Multimedia multimedia;
    // raw() hands the setter bytes that are not valid UTF-8; the setter stores them as they are.
    multimedia.set_media_name(raw("C328"));
    QByteArray bytes;
    // Serializing still succeeds and writes the bytes unchanged; the only sign of the problem is
    // one logged line mentioning "serializing".
    QVERIFY(MessageIo::serialize(multimedia, bytes));
    QCOMPARE(bytes.toHex(' '), hex("1202C328").toHex(' '));
    QCOMPARE(RuntimeLog::lines().size(), 1);
    QVERIFY(RuntimeLog::lines().constFirst().contains(QLatin1String("protobuf_Data.Multimedia.media_name")));
    QVERIFY(RuntimeLog::lines().constFirst().contains(QLatin1String("serializing")));

    protobuf_Data::Multimedia received;
    // The same bytes are refused on the parse side, so what was sent cannot be read back by this
    // runtime.
    QVERIFY(!MessageIo::parse(received, bytes));
}

void TestSchema::unknownFieldsTravelOn()
{
    // Field 99 arrives first and field 16 (not declared in Forward_Control) after the known SN.
    const QByteArray received = hex("9806 07 0801 8201 01 41");
    // Known fields are written first and unknown ones after them in arrival order; 82 01 is field
    // 16 as length-delimited, (16<<3)|2 = 130.
    const QByteArray written = hex("0801 9806 07 8201 01 41");

    protobuf_Data::Forward_Control forward;
    QVERIFY(MessageIo::parse(forward, received));
    QCOMPARE(forward.sn(), 1u);
    QCOMPARE(MessageIo::toBytes(forward).toHex(' '), written.toHex(' '));

    // The copy constructor keeps unknown fields along with the known ones.
    const protobuf_Data::Forward_Control copied(forward);
    QCOMPARE(MessageIo::toBytes(copied).toHex(' '), written.toHex(' '));

    // Inside a list, and through CopyFrom of the whole list.
    protobuf_Data::Forward_Control_Update2 list;
    *list.add_forward_cmd_array() = forward;
    protobuf_Data::Forward_Control_Update2 listCopy;
    listCopy.CopyFrom(list);
    // Each element goes behind tag 0A and one length byte; char(written.size()) is a valid
    // one-byte length because the element is 9 bytes, below 128.
    QCOMPARE(MessageIo::toBytes(listCopy).toHex(' '), (hex("0A") + char(written.size()) + written).toHex(' '));
}

void TestSchema::sameShapeGroups_data()
{
    QTest::addColumn<QStringList>("members");

    // Row names spell out the shared field layout; every member of a list must match it field for
    // field.
    QTest::newRow("1: uint32") << QStringList{
        "Config_Upload2", "Base_Config2", "Forward_Control_Update", "Keyboad_Control_Update", "Mouse_Control_Update",
        "PPT_Update", "Video_Update", "Picture_Update", "RAR_Update", "File_Upload2", "Discribute_Update2",
        "File_Forbidden2", "File_Delete2"};
    QTest::newRow("1: string") << QStringList{"Terminal_Config2", "Switch_Config2", "Timer_Control2", "Bak_Image2",
                                              "Page_Button_Build2", "cmd_internet2", "Terminal_Init1"};
    QTest::newRow("1: string, 2: string, 3: uint64")
        << QStringList{"RegisterUser2", "UpdateRegisterUser2", "status_Terminal1", "status_Switch1"};
    QTest::newRow("1: repeated FileName_Md5")
        << QStringList{"PPT_Update2", "Video_Update2", "Picture_Update2", "RAR_Update2"};
    QTest::newRow("1: uint32, 2: bytes, 3: string")
        << QStringList{"PPT_File_Download", "Video_File_Download", "Picture_File_Download", "RAR_File_Download"};
    QTest::newRow("1: string, 2: bytes, 3: bytes")
        << QStringList{"PPT_File_Download2", "Video_File_Download2", "Picture_File_Download2", "RAR_File_Download2"};
    QTest::newRow("1 to 4: uint32, 5: string") << QStringList{"Point_Timer_Data", "Mouse_Control", "Keyboad_Control"};
    QTest::newRow("1: string, 2: bytes") << QStringList{"Users_Of_Manager", "FileName_Md5"};
    QTest::newRow("1: uint64, 2: uint64") << QStringList{"Obtain_Log_List", "Clear_Log_List"};
    QTest::newRow("1: string, 2: uint32, 3: bool, 4: string") << QStringList{"TCP_Command", "COM_Command"};
    QTest::newRow("1: string, 2: string, 3: bytes") << QStringList{"Page_List2", "Button_List2"};
    QTest::newRow("1: uint32, 2: bytes, 3: string, 4: uint32, 5: string, 6: string") << QStringList{"File_Forbidden", "File_Delete"};
}

void TestSchema::sameShapeGroups()
{
    QFETCH(QStringList, members);

    // Every ordered pair is tried, including a type reading its own bytes.
    for (const QString& writerName : members) {
        const Descriptor* writerType = findMessage(writerName);
        QVERIFY(writerType);
        std::unique_ptr<Message> written = newMessage(writerType);
        fillEveryField(*written);
        const QByteArray bytes = MessageIo::toBytes(*written);
        // Non-empty output shows the fill actually set something.
        QVERIFY(!bytes.isEmpty());

        for (const QString& readerName : members) {
            const Descriptor* readerType = findMessage(readerName);
            QVERIFY(readerType);
            // Shapes must match exactly, field for field: number, wire type, repetition and
            // sub-message type.
            QCOMPARE(readerType->field_count(), writerType->field_count());
            for (int i = 0; i < readerType->field_count(); ++i) {
                const FieldDescriptor* readerField = readerType->field(i);
                const FieldDescriptor* writerField = writerType->field(i);
                QCOMPARE(readerField->number(), writerField->number());
                QCOMPARE(readerField->type(), writerField->type());
                QCOMPARE(readerField->is_repeated(), writerField->is_repeated());
                if (readerField->type() == FieldDescriptor::TYPE_MESSAGE)
                    QCOMPARE(readerField->message_type(), writerField->message_type());
            }

            std::unique_ptr<Message> read = newMessage(readerType);
            // The writer's bytes are parsed by the reader type; the row message names the failing
            // pair.
            QVERIFY2(MessageIo::parse(*read, bytes), qPrintable(writerName + " -> " + readerName));
            // Every record landed in a declared field and the values survive a second trip.
            QVERIFY(read->GetReflection()->GetUnknownFields(*read).empty());
            QCOMPARE(MessageIo::toBytes(*read).toHex(' '), bytes.toHex(' '));
        }
    }
}

void TestSchema::mergeAndCopyRules()
{
    protobuf_Data::Point_Timer_Data point;
    QVERIFY(MessageIo::parse(point, hex("0801 0802")));
    QCOMPARE(point.id(), 2u); // the later record of a singular field wins

    protobuf_Data::status_Switch status;
    QVERIFY(MessageIo::parse(status, hex("1005")));
    QVERIFY(status.is_open()); // any non-zero varint is true

    protobuf_Data::CenterControl_Config1 outer;
    // Both records are field 2; inside, 10 05 sets field 2 and 58 07 sets field 11, so the merge
    // keeps one value from each.
    QVERIFY(MessageIo::parse(outer, hex("1202 1005 1202 5807")));
    QCOMPARE(outer.cc_config().switch_num(), 5u); // two records of one sub-message merge
    QCOMPARE(outer.cc_config().function_number(), 7u);
    // Parse clears the message first, so only an empty but present sub-message remains.
    QVERIFY(MessageIo::parse(outer, hex("1200")));
    QVERIFY(outer.has_cc_config());
    // Empty input clears the message, so the sub-message is no longer present.
    QVERIFY(MessageIo::parse(outer, QByteArray()));
    QVERIFY(!outer.has_cc_config());

    protobuf_Data::Terminal_Init2 list;
    QVERIFY(MessageIo::parse(list, hex("0A020801 0A00 0A020802")));
    QCOMPARE(list.init_data_array_size(), 3);
    QCOMPARE(list.init_data_array(1).ipv4(), 0u);
    QCOMPARE(list.init_data_array(2).ipv4(), 2u);

    protobuf_Data::Terminal_Init2 two;
    two.add_init_data_array()->set_ipv4(7);
    two.add_init_data_array()->set_ipv4(8);
    // MergeFrom appends repeated elements after the existing three, giving five.
    list.MergeFrom(two);
    QCOMPARE(list.init_data_array_size(), 5);
    QCOMPARE(list.init_data_array(4).ipv4(), 8u);
    const QByteArray before = MessageIo::toBytes(list);
    // Copying a message into itself leaves its content and bytes unchanged.
    list.CopyFrom(list);
    QCOMPARE(MessageIo::toBytes(list), before);
    list.Clear();
    QCOMPARE(list.ByteSizeLong(), size_t(0));

    // Merging never resets a value to its default.
    protobuf_Data::Check_File2 target;
    target.set_sn(9);
    target.set_is_exist(true);
    protobuf_Data::Check_File2 source;
    source.set_download_count(4);
    target.MergeFrom(source);
    QCOMPARE(target.sn(), 9u);
    QVERIFY(target.is_exist());
    QCOMPARE(target.download_count(), 4u);
}

void TestSchema::messageIoHelpers()
{
    // A message kept inside a bytes field (a stored base configuration) travels as a separate step.
    protobuf_Data::Base_Config base;
    base.set_ipv4(kAddress192_168_1_20);
    // Qt converts the text to UTF-8, so the string field holds valid UTF-8 and both serializing
    // and parsing succeed.
    base.set_video(QStringLiteral("视频").toStdString());
    protobuf_Data::Terminal_Config row;
    // The nested message is serialized to std::string and stored as opaque bytes; its length
    // equals the nested message's ByteSizeLong.
    row.set_config_base(MessageIo::toStdString(base));
    QCOMPARE(row.config_base().size(), base.ByteSizeLong());

    protobuf_Data::Base_Config restored;
    QVERIFY(MessageIo::parse(restored, row.config_base()));
    QCOMPARE(restored.ipv4(), kAddress192_168_1_20);
    QCOMPARE(QString::fromStdString(restored.video()), QStringLiteral("视频"));

    // Parsing reads exactly the given bytes, not up to a terminator.
    const QByteArray framed = hex("08 94 82 A0 85 0C 0801");
    protobuf_Data::PPT_Update request;
    // The first 6 bytes are one whole record; the trailing 08 01 past the given length is ignored.
    QVERIFY(MessageIo::parse(request, framed.constData(), 6));
    QCOMPARE(request.ipv4(), kAddress192_168_1_20);
    // Five bytes cut the varint short, and a negative length is refused.
    QVERIFY(!MessageIo::parse(request, framed.constData(), 5));
    QVERIFY(!MessageIo::parse(request, framed.constData(), -1));

    // Parsing replaces what the message held.
    QVERIFY(MessageIo::parse(request, QByteArray()));
    QCOMPARE(request.ipv4(), 0u);

    // Serializing replaces the old content; an all-default message leaves the array empty.
    QByteArray bytes("stale");
    QVERIFY(MessageIo::serialize(request, bytes));
    QVERIFY(bytes.isEmpty());
}

// Runs the slots with a QCoreApplication only, without a GUI.
QTEST_GUILESS_MAIN(TestSchema)
#include "tst_schema.moc"
