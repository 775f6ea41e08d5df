#ifndef MSG_TERMINAL_CONFIG_H
#define MSG_TERMINAL_CONFIG_H

#include "requesthandler.h"

// A terminal's own configuration on the host: the whole backup a terminal uploads and a client
// fetches again, and the four kinds (base, forward, keyboard, mouse) that a client updates and
// the terminal then restores. An update raises the kind's bit of the terminal's pending-update
// mask; the terminal sees it in a reply word and asks for the data, which clears the bit.

// 0x30010002: a registered terminal uploads its whole configuration; stored as sent.
class Msg_TM_Bak_Config final : public RequestHandler
{
public:
    Msg_TM_Bak_Config(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

// 0x30020001: a client fetches a terminal's stored backup. No operation row.
class Msg_Download_TM_Config final : public RequestHandler
{
public:
    Msg_Download_TM_Config(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

// The four kinds; defined beside the handlers.
struct BaseConfigKind;
struct ForwardConfigKind;
struct KeyboadConfigKind;
struct MouseConfigKind;

// 0x30020002 to 0x30020005: a client stores a new configuration of one kind for a terminal.
template <typename Kind>
class TerminalConfigUpdate : public RequestHandler
{
public:
    TerminalConfigUpdate(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

// 0x30010003 to 0x30010006: the stored configuration of one kind goes back to the terminal.
template <typename Kind>
class TerminalConfigRestore : public RequestHandler
{
public:
    TerminalConfigRestore(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

extern template class TerminalConfigUpdate<BaseConfigKind>;
extern template class TerminalConfigUpdate<ForwardConfigKind>;
extern template class TerminalConfigUpdate<KeyboadConfigKind>;
extern template class TerminalConfigUpdate<MouseConfigKind>;
extern template class TerminalConfigRestore<BaseConfigKind>;
extern template class TerminalConfigRestore<ForwardConfigKind>;
extern template class TerminalConfigRestore<KeyboadConfigKind>;
extern template class TerminalConfigRestore<MouseConfigKind>;

class Msg_TM_Update_BaseConfig final : public TerminalConfigUpdate<BaseConfigKind>
{
public:
    using TerminalConfigUpdate::TerminalConfigUpdate;
};

class Msg_TM_Update_ForwardConfig final : public TerminalConfigUpdate<ForwardConfigKind>
{
public:
    using TerminalConfigUpdate::TerminalConfigUpdate;
};

class Msg_TM_Update_KeyboadConfig final : public TerminalConfigUpdate<KeyboadConfigKind>
{
public:
    using TerminalConfigUpdate::TerminalConfigUpdate;
};

class Msg_TM_Update_MouseConfig final : public TerminalConfigUpdate<MouseConfigKind>
{
public:
    using TerminalConfigUpdate::TerminalConfigUpdate;
};

class Msg_Restore_TM_BaseConfig final : public TerminalConfigRestore<BaseConfigKind>
{
public:
    using TerminalConfigRestore::TerminalConfigRestore;
};

class Msg_Restore_TM_ForwardConfig final : public TerminalConfigRestore<ForwardConfigKind>
{
public:
    using TerminalConfigRestore::TerminalConfigRestore;
};

class Msg_Restore_TM_KeyboadConfig final : public TerminalConfigRestore<KeyboadConfigKind>
{
public:
    using TerminalConfigRestore::TerminalConfigRestore;
};

class Msg_Restore_TM_MouseConfig final : public TerminalConfigRestore<MouseConfigKind>
{
public:
    using TerminalConfigRestore::TerminalConfigRestore;
};

#endif  // MSG_TERMINAL_CONFIG_H
