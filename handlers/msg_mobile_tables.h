#ifndef MSG_MOBILE_TABLES_H
#define MSG_MOBILE_TABLES_H

#include "requesthandler.h"

// The mobile client's pages, buttons and images: a client replaces one of the three tables
// whole (backup) or reads it back whole (restore). These requests are served to anyone who
// reaches the port: the identity and account fields some of them carry are not read.

// What tells the three tables apart (message types, texts, the reply's identifier), defined
// beside the handlers.
struct ButtonTable;
struct PageTable;
struct ImageTable;

// The client's copy of a table replaces the host's, all rows or none: an empty list, or one the
// table refuses (a key given twice, say), is answered 500 and leaves the table as it was. A row
// whose key is 0 gets one from the database.
template <typename Table>
class MobileTableBackup : public RequestHandler
{
public:
    MobileTableBackup(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

// Every row of the table to the client; 501 and an empty list when there is none.
template <typename Table>
class MobileTableRestore : public RequestHandler
{
public:
    MobileTableRestore(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

extern template class MobileTableBackup<ButtonTable>;
extern template class MobileTableBackup<PageTable>;
extern template class MobileTableBackup<ImageTable>;
extern template class MobileTableRestore<ButtonTable>;
extern template class MobileTableRestore<PageTable>;
extern template class MobileTableRestore<ImageTable>;

// 0x50040003
class Msg_Bak_Button final : public MobileTableBackup<ButtonTable>
{
public:
    using MobileTableBackup::MobileTableBackup;
};

// 0x50040002
class Msg_Bak_Page final : public MobileTableBackup<PageTable>
{
public:
    using MobileTableBackup::MobileTableBackup;
};

// 0x50040004
class Msg_Bak_Image final : public MobileTableBackup<ImageTable>
{
public:
    using MobileTableBackup::MobileTableBackup;
};

// 0x50041003
class Msg_Restore_Button final : public MobileTableRestore<ButtonTable>
{
public:
    using MobileTableRestore::MobileTableRestore;
};

// 0x50041002
class Msg_Restore_Page final : public MobileTableRestore<PageTable>
{
public:
    using MobileTableRestore::MobileTableRestore;
};

// 0x50041004
class Msg_Restore_Image final : public MobileTableRestore<ImageTable>
{
public:
    using MobileTableRestore::MobileTableRestore;
};

#endif  // MSG_MOBILE_TABLES_H
