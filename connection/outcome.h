// What an operation says happened, apart from the bytes a script is handed:
// the server accepted, the server refused (with its line), or the operation
// failed (with velkox's text of what went wrong). package/hand_back turns
// an outcome into the script's text; nothing else does.
#pragma once

#include <string>

namespace velkox {

enum class Verdict { accepted, refused, failed };

struct Outcome {
    Verdict verdict = Verdict::accepted;
    // The server's line, or velkox's own text ("-err ...", or a label such
    // as "user id not accepted: ..." that the hand-back prefixes).
    std::string text;
    // Composed by velkox rather than sent by the server: the CLASSIC form
    // hands such a text back with a NUL after it.
    bool library_text = false;
    // What the READABLE form says instead, when it can say more (the host
    // and port of a failed connect, the reason of a failed send).
    std::string readable;

    bool succeeded() const { return verdict == Verdict::accepted; }
};

}  // namespace velkox
