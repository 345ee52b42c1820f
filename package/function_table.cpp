#include "package/function_table.h"

#include "package/entry_points.h"

namespace velkox {

// VELKOREGISTER is not here: the script makes it known itself, by module
// and export name, and calls it to register the rest.
const FunctionEntry kFunctionTable[] = {
    {"VELKOLOCK", VELKOLOCK},
    {"VELKOUNLOCK", VELKOUNLOCK},
    {"VELKODELAY", VELKODELAY},
    {"VELKOCONNECT", VELKOCONNECT},
    {"VELKOCLOSESOCKET", VELKOCLOSESOCKET},
    {"VELKODISCONNECT", VELKODISCONNECT},
    {"VELKOMAILFILE", VELKOMAILFILE},
    {"VELKOGETFILE", VELKOGETFILE},
    {"VELKOAPPENDFILE", VELKOAPPENDFILE},
    {"VELKOSENDCOMMAND", VELKOSENDCOMMAND},
    {"VELKOSENDCOMMANDNOWAIT", VELKOSENDCOMMANDNOWAIT},
    {"VELKORECVDATA", VELKORECVDATA},
    {"VELKOOPTION", VELKOOPTION},
    {"VELKOSENDCOMMANDLINES", VELKOSENDCOMMANDLINES},
    {"VELKOVERSION", VELKOVERSION},
    {"VELKODEREGISTER", VELKODEREGISTER},
    {nullptr, nullptr},
};

}  // namespace velkox
