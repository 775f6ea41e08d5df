/*
 * Implements backup and restore of the mobile client's button, page and image tables with two
 * templates that each take a table trait. Each trait struct names the list and acknowledgement
 * messages, the log and success texts and the Helper_Sql calls for its table, all as static
 * members. Backup receives a list and answers with an acknowledgement, while restore receives an
 * acknowledgement-type message and answers with the list, so the two message types swap roles
 * between the templates.
 */
#include "msg_mobile_tables.h"

#include "helper_sql.h"
#include "sysenvironment.h"

#include "manager_center_control.pb.h"

namespace {

// Button and page backups answer with the host's identifier, "0" when the request did not parse.
template <typename Ack>
void identifyHost(Ack& ack, bool parsed, const QString& hostId)
{
    ack.set_software_id(parsed ? hostId.toStdString() : std::string("0"));
}

}  // namespace

// List travels from client to host in a backup and from host to client in a restore; Ack travels
// the other way, and no instance of the struct is ever made.
struct ButtonTable
{
    using List = protobuf_Data::Button_List;
    using Ack = protobuf_Data::Button_List2;
    static QString backupTag() { return QStringLiteral("Msg_Bak_Button"); }
    static QString restoreTag() { return QStringLiteral("Msg_Restore_Button"); }
    static QString backedUp() { return QStringLiteral("成功备份移动端按钮数据！"); }
    static QString restored() { return QStringLiteral("成功恢复移动端按钮数据！"); }
    static QString nothingStored() { return QStringLiteral("无按钮数据可恢复！"); }
    static int rowCount(const List& list) { return list.button_array_size(); }
    static bool replace(Helper_Sql& sql, const List& list) { return sql.replaceButtonTable(list); }
    static List select(Helper_Sql& sql) { return sql.selectButtons(); }
    static void identify(Ack& ack, const List&, bool parsed, const QString& hostId)
    {
        identifyHost(ack, parsed, hostId);
    }
};

struct PageTable
{
    using List = protobuf_Data::Page_List;
    using Ack = protobuf_Data::Page_List2;
    static QString backupTag() { return QStringLiteral("Msg_Bak_Page"); }
    static QString restoreTag() { return QStringLiteral("Msg_Restore_Page"); }
    static QString backedUp() { return QStringLiteral("成功备份移动端页面数据！"); }
    static QString restored() { return QStringLiteral("成功恢复移动端页面数据！"); }
    static QString nothingStored() { return QStringLiteral("无页面数据可恢复！"); }
    static int rowCount(const List& list) { return list.page_array_size(); }
    static bool replace(Helper_Sql& sql, const List& list) { return sql.replacePageTable(list); }
    static List select(Helper_Sql& sql) { return sql.selectPages(); }
    static void identify(Ack& ack, const List&, bool parsed, const QString& hostId)
    {
        identifyHost(ack, parsed, hostId);
    }
};

// Differs from the other two traits only in where its reply identifier comes from and in having no
// 501 text of its own.
struct ImageTable
{
    using List = protobuf_Data::Bak_Image1;
    using Ack = protobuf_Data::Bak_Image2;
    static QString backupTag() { return QStringLiteral("Msg_Bak_Image"); }
    static QString restoreTag() { return QStringLiteral("Msg_Restore_Image"); }
    static QString backedUp() { return QStringLiteral("成功备份移动端配置用图片数据！"); }
    static QString restored() { return QStringLiteral("成功恢复移动端图片数据！"); }
    // The status table's text of 501.
    static QString nothingStored() { return QString(); }
    static int rowCount(const List& list) { return list.image_array_size(); }
    static bool replace(Helper_Sql& sql, const List& list) { return sql.replaceImageTable(list); }
    static List select(Helper_Sql& sql) { return sql.selectImages(); }
    // The request's own identifier, as far as it was read.
    static void identify(Ack& ack, const List& request, bool, const QString&)
    {
        ack.set_software_id(request.software_id());
    }
};

template <typename Table>
MobileTableBackup<Table>::MobileTableBackup(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, Table::backupTag())
{
}

template <typename Table>
void MobileTableBackup<Table>::handle(QByteArray& payload)
{
    typename Table::List request;
    typename Table::Ack answer;
    // Kept so identify still knows whether the request can be used after a failed parse; the reply
    // is sent in either case.
    const bool parsed = parseOrReject(request, payload);
    if (parsed) {
        // An empty list stops here and replace is never called, so a Button_List with zero buttons
        // gets 500 without touching the table.
        if (Table::rowCount(request) == 0 || !Table::replace(*m_sql, request))
            conclude(500);
        else
            conclude(200, Table::backedUp());
    }
    // Runs on every path, so every acknowledgement carries an identifier, which for images comes
    // from the request and otherwise from the host.
    Table::identify(answer, request, parsed, m_env->getSoftware_ID());
    reply(answer);
}

template <typename Table>
MobileTableRestore<Table>::MobileTableRestore(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, Table::restoreTag())
{
}

template <typename Table>
void MobileTableRestore<Table>::handle(QByteArray& payload)
{
    // The request carries nothing the host reads; it only has to parse.
    typename Table::Ack request;
    typename Table::List answer;
    if (parseOrReject(request, payload)) {
        // A request that does not parse skips this, and the reply is then a default, empty List.
        answer = Table::select(*m_sql);
        if (Table::rowCount(answer) == 0) {
            const QString text = Table::nothingStored();
            // Images give an empty text, so statusText(501) supplies the wording; buttons and
            // pages use their own.
            conclude(501, text.isEmpty() ? statusText(501) : text);
        } else {
            conclude(200, Table::restored());
        }
    }
    reply(answer);
}

// These six definitions match the extern declarations in the header, so other files use the
// templates without the member bodies, which are defined only here.
template class MobileTableBackup<ButtonTable>;
template class MobileTableBackup<PageTable>;
template class MobileTableBackup<ImageTable>;
template class MobileTableRestore<ButtonTable>;
template class MobileTableRestore<PageTable>;
template class MobileTableRestore<ImageTable>;
