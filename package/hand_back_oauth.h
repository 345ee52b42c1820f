// The texts of VelkoOAuthStart, VelkoOAuthFinish and VelkoOAuthToken, in the
// CLASSIC and READABLE forms of all failure texts.
#pragma once

#include "connection/outcome.h"
#include "package/script_settings.h"
#include "oauth/result.h"
#include "platform/rexx_api.h"

namespace velkox {

// The outcome a result comes to: accepted with the text to show (or the
// token), or failed with velkox's text of what to do.
Outcome oauth_outcome(const oauth::Result& result);

void hand_back_oauth(const oauth::Result& result, TextForm form, RXSTRING& rexx_result);

}  // namespace velkox
