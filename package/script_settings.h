// What a script has chosen with VelkoOption: the connection's settings,
// the texts its limits were given as, and the form of the texts it is
// handed. They last for the process, like the connections.
#pragma once

#include <string>

#include "connection/settings.h"

namespace velkox {

// How failure texts reach a script.
enum class TextForm {
    classic,   // spaces as "-", and a NUL after the library's own texts
    readable,  // the texts as they are
};

// The waits' limits as the script gave them, in whole seconds.
struct WaitTexts {
    std::string connect = "30";
    std::string reply_line = "30";
    std::string retrieval = "60";
    std::string raw_receive = "120";
    std::string mail_verdict = "0";  // no limit
    std::string send = "60";
    std::string reply_bytes = "104857600";
};

// The reach options whose values are read into another form, as given.
struct ReachTexts {
    std::string fingerprint;
    std::string proxy;
};

struct ScriptSettings : Settings {
    WaitTexts wait_texts;
    ReachTexts reach_texts;
    TextForm texts = TextForm::classic;  // from the next call on, not the next connect
    // The authorization servers' CA file (OAUTHCAFILE); empty: the system's trust store.
    std::string oauth_ca_file;
};

}  // namespace velkox
