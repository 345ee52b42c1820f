#include "package/entry_points.h"

#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "connection/commands.h"
#include "connection/login.h"
#include "connection/raw_receive.h"
#include "connection/reply_lines.h"
#include "lockfiles/lock_files.h"
#include "mailfiles/retrieve.h"
#include "mailfiles/transmit.h"
#include "package/arguments.h"
#include "package/function_table.h"
#include "package/hand_back.h"
#include "package/options.h"

using namespace velkox;

namespace {

constexpr APIRET kValidCall = 0;
constexpr APIRET kIncorrectCall = 40;

// A fixed-count function needs exactly that many arguments, none omitted.
bool arguments_present(ULONG argc, const RXSTRING* argv, ULONG expected)
{
    if (argc != expected) return false;
    for (ULONG i = 0; i < argc; ++i)
        if (!argv[i].strptr) return false;
    return true;
}

// Runs the body of an entry point; nothing it throws reaches the
// interpreter, which gets a failure text naming the function instead.
template <typename Body>
APIRET guarded(const char* function, PRXSTRING result, Body body) noexcept
{
    try {
        return body();
    } catch (const std::exception& e) {
        hand_back_internal_failure(*result, function, e.what());
    } catch (...) {
        hand_back_internal_failure(*result, function, "unknown exception");
    }
    return kValidCall;
}

APIRET lock_operation(ULONG argc, PRXSTRING argv, PRXSTRING result, bool (*operation)(const char*))
{
    if (!arguments_present(argc, argv, 2)) return kIncorrectCall;
    char path[kLockPathCapacity];
    if (!build_lock_path(path, argv[0].strptr, argv[1].strptr)) return kIncorrectCall;
    set_flag_result(*result, operation(path));
    return kValidCall;
}

APIRET retrieval(const char* function, ULONG argc, PRXSTRING argv, PRXSTRING result,
                 MailboxMode mode)
{
    if (!arguments_present(argc, argv, 1)) return kIncorrectCall;
    return guarded(function, result, [&] {
        set_flag_result(*result, retrieve_into_mailbox(process_connection(), argv[0].strptr, mode));
        return kValidCall;
    });
}

// VELKOCLOSESOCKET and VELKODISCONNECT: "1", or the failure's text.
void flag_or_failure_text(Connection& conn, PRXSTRING result, bool succeeded)
{
    if (succeeded)
        set_flag_result(*result, true);
    else
        hand_back_message(conn, *result);
}

}  // namespace

VELKOX_FUNCTION(VELKOLOCK)
{
    return guarded("VelkoLock", result, [&] { return lock_operation(argc, argv, result, create_lock_file); });
}

VELKOX_FUNCTION(VELKOUNLOCK)
{
    return guarded("VelkoUnlock", result, [&] { return lock_operation(argc, argv, result, delete_lock_file); });
}

VELKOX_FUNCTION(VELKODELAY)
{
    (void)argc;
    (void)argv;
    return guarded("VelkoDelay", result, [&] {
        if (pause_100_ms(process_connection().clock()))
            set_flag_result(*result, true);
        else
            hand_back_pause_interrupted(*result);
        return kValidCall;
    });
}

VELKOX_FUNCTION(VELKOCONNECT)
{
    if (!arguments_present(argc, argv, 4)) return kIncorrectCall;
    return guarded("VelkoConnect", result, [&] {
        Connection& conn = process_connection();
        bool ok = connect_and_login(conn, process_settings(), argv[0].strptr,
                                    parse_port(argv[1].strptr), argv[2].strptr, argv[3].strptr);
        hand_back_result(conn, *result, ok);
        return kValidCall;
    });
}

VELKOX_FUNCTION(VELKOCLOSESOCKET)
{
    (void)argc;
    (void)argv;
    return guarded("VelkoCloseSocket", result, [&] {
        Connection& conn = process_connection();
        flag_or_failure_text(conn, result, close_connection(conn));
        return kValidCall;
    });
}

VELKOX_FUNCTION(VELKODISCONNECT)
{
    (void)argc;
    (void)argv;
    return guarded("VelkoDisconnect", result, [&] {
        Connection& conn = process_connection();
        flag_or_failure_text(conn, result, disconnect(conn));
        return kValidCall;
    });
}

VELKOX_FUNCTION(VELKOMAILFILE)
{
    if (!arguments_present(argc, argv, 1)) return kIncorrectCall;
    return guarded("VelkoMailFile", result, [&] {
        Connection& conn = process_connection();
        hand_back_result(conn, *result, transmit_mail_file(conn, argv[0].strptr));
        return kValidCall;
    });
}

VELKOX_FUNCTION(VELKOGETFILE)
{
    return retrieval("VelkoGetFile", argc, argv, result, MailboxMode::create);
}

VELKOX_FUNCTION(VELKOAPPENDFILE)
{
    return retrieval("VelkoAppendFile", argc, argv, result, MailboxMode::append);
}

VELKOX_FUNCTION(VELKOSENDCOMMAND)
{
    if (!arguments_present(argc, argv, 1)) return kIncorrectCall;
    return guarded("VelkoSendCommand", result, [&] {
        Connection& conn = process_connection();
        hand_back_result(conn, *result, run_command(conn, argv[0].strptr));
        return kValidCall;
    });
}

VELKOX_FUNCTION(VELKOSENDCOMMANDNOWAIT)
{
    if (!arguments_present(argc, argv, 1)) return kIncorrectCall;
    return guarded("VelkoSendCommandNoWait", result, [&] {
        Connection& conn = process_connection();
        if (send_command_nowait(conn, argv[0].strptr))
            set_flag_result(*result, true);
        else
            hand_back_result(conn, *result, false);
        return kValidCall;
    });
}

VELKOX_FUNCTION(VELKOSENDCOMMANDLINES)
{
    if (!arguments_present(argc, argv, 2)) return kIncorrectCall;
    std::optional<std::string> stem = stem_name({argv[1].strptr, argv[1].strlength});
    if (!stem) return kIncorrectCall;
    return guarded("VelkoSendCommandLines", result, [&] {
        Connection& conn = process_connection();
        bool ok = run_command_into_stem(conn, platform::interpreter_variables(), argv[0].strptr, *stem);
        hand_back_result(conn, *result, ok);
        return kValidCall;
    });
}

VELKOX_FUNCTION(VELKORECVDATA)
{
    (void)argc;
    (void)argv;
    return guarded("VelkoRecvData", result, [&] {
        Connection& conn = process_connection();
        RawReceive received = receive_raw(conn);
        switch (received.status) {
        case RawReceive::data:
            hand_back_bytes(*result, conn.buffer, received.size);
            break;
        case RawReceive::nothing:
            set_empty_result(*result);
            break;
        case RawReceive::failed:
            hand_back_result(conn, *result, false);
            break;
        }
        return kValidCall;
    });
}

VELKOX_FUNCTION(VELKOOPTION)
{
    if (argc < 1 || argc > 2 || !argv[0].strptr) return kIncorrectCall;
    return guarded("VelkoOption", result, [&] {
        std::optional<std::string_view> value;
        if (argc == 2 && argv[1].strptr) value = std::string_view(argv[1].strptr, argv[1].strlength);
        std::optional<std::string> before = exchange_option(
            process_settings(), std::string_view(argv[0].strptr, argv[0].strlength), value);
        if (!before) return kIncorrectCall;
        hand_back_bytes(*result, before->data(), before->size());
        return kValidCall;
    });
}

VELKOX_FUNCTION(VELKOREGISTER)
{
    (void)argc;
    (void)argv;
    return guarded("VelkoRegister", result, [&] {
        for (const FunctionEntry* f = kFunctionTable; f->name; ++f)
            platform::register_function(f->name, f->entry);
        set_flag_result(*result, true);
        return kValidCall;
    });
}

VELKOX_FUNCTION(VELKODEREGISTER)
{
    (void)argc;
    (void)argv;
    return guarded("VelkoDeregister", result, [&] {
        for (const FunctionEntry* f = kFunctionTable; f->name; ++f)
            platform::deregister_function(f->name);
        set_flag_result(*result, true);
        return kValidCall;
    });
}

// The version of this build of the package, from the CMake project version.
VELKOX_FUNCTION(VELKOVERSION)
{
    (void)argc;
    (void)argv;
    return guarded("VelkoVersion", result, [&] {
        hand_back_bytes(*result, VELKOX_VERSION, std::strlen(VELKOX_VERSION));
        return kValidCall;
    });
}
