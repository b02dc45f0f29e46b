// What the reader stand-in's command line shows the same way everywhere: a
// plug-in code with its own text and a short English gloss, and times as
// "YYYY-MM-DD hh:mm:ss" with their zone. Kept here until the other tools
// share it.
#pragma once

#include <string>

namespace cliconv {

// A short English gloss of a plug-in code ("no such seal on the token");
// empty for a code it does not know.
const char* gloss(int code);
// "4374: USBKEY中不存在指定的印章数据 [no such seal on the token]": the
// plug-in's text unchanged, the gloss after it.
std::string codeText(int code, const std::string& pluginText);

// A time as the documents and the plug-in write it (UTCTime or
// GeneralizedTime, two- or four-digit years, "YYYY-MM-DD hh:mm:ss", with or
// without seconds, fraction and zone) shown as "2026-12-18 23:12:43 UTC",
// "2026-12-18 23:12:43 +08:00", or "2026-12-18 23:12:43 (no zone given)".
// A text it cannot read is returned as it is.
std::string showTime(const std::string& raw);

}  // namespace cliconv
