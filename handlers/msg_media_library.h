#ifndef MSG_MEDIA_LIBRARY_H
#define MSG_MEDIA_LIBRARY_H

#include "medialibraryhandler.h"
#include "mediastore.h"

// The host's media library: clients register a file by its MD5 (and put it on terminals' lists),
// upload its bytes, list the library, change the terminals a file goes to, forbid it and delete
// it. A file lives in the media folder of its type under its MD5 text; MediaStore is the only way
// a request reaches a path.

// 0x30030001: registers a file and puts it on the lists of the terminals named.
class Msg_File_Check final : public MediaLibraryHandler
{
public:
    Msg_File_Check(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

// 0x30030002: the bytes of a file, written whole or not at all, then marked uploaded. No
// operation row.
class Msg_File_Upload final : public RequestHandler
{
public:
    Msg_File_Upload(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;

private:
    const MediaStore m_store;
};

// 0x30030003: the uploaded files that match the request's selection.
class Msg_File_List_Media final : public RequestHandler
{
public:
    Msg_File_List_Media(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

// 0x30030004: a new list of terminals for a file; terminals that leave lose it, those that join
// get it.
class Msg_File_Discribute_Update final : public MediaLibraryHandler
{
public:
    Msg_File_Discribute_Update(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

// 0x30030005: forbids a file and takes it off the named terminals' lists; the file stays.
class Msg_File_Forbidden final : public MediaLibraryHandler
{
public:
    Msg_File_Forbidden(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

// 0x30030006: removes a file's row and file and takes it off the named terminals' lists.
class Msg_File_Delete final : public MediaLibraryHandler
{
public:
    Msg_File_Delete(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;

private:
    const MediaStore m_store;
};

#endif  // MSG_MEDIA_LIBRARY_H
