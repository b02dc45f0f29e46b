/*
 * Prepares two kinds of plug-in output for the terminal. Return codes get the plug-in's text
 * followed by an English explanation, and times in several notations are brought to one form with
 * the zone named. The time parser walks the text with one shared index that the small helpers move
 * forward. Input it cannot read fully is handed back unchanged, so nothing is hidden from the
 * user.
 */
#include "cliconv.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace cliconv {

// An unknown code gives an empty text, not null; codeText builds a std::string from the result and
// relies on that.
const char* gloss(int code) {
  switch (code) {
    case 16: return "cancelled by the user";
    case 4370: return "the signed value's layout cannot be read";
    case 4371: return "a parameter is wrong";
    case 4372: return "the token's key cannot be read";
    case 4373: return "the seal's layout cannot be read";
    case 4374: return "no such seal on the token";
    case 4375: return "the algorithm is not supported";
    case 4376: return "internal error of the plug-in";
    case 4377: return "the token's library cannot be loaded";
    case 4378: return "the certificate cannot be read";
    case 4379: return "the token could not sign";
    case 4380: return "the claimed signing time is too far from the real time";
    case 4381: return "the document changed after signing";
    case 4382: return "the document property differs from the signed one";
    case 4383: return "the PIN is shorter than 5 characters";
    case 4384: return "outside the seal's validity";
    case 4385: return "the seal maker's certificate is not trusted";
    case 4386: return "the signature does not match the signed data";
    case 4387: return "the signer's certificate is not trusted";
    case 4388: return "the certificate is outside its validity";
    case 4389: return "the CRL is not from a trusted CA";
    case 4390: return "the certificate is not for digital signatures";
    case 4391: return "the certificate is revoked";
    case 4392: return "the certificate is not among the seal's signers";
    case 4393: return "wrong version of the seal data";
    case 4394: return "cannot reach the signing service";
    case 4395: return "the seal is blocked from signing";
    case 4396: return "the configuration file is wrong";
    default: return "";
  }
}

// For 4384 with the text "Expired" this gives "4384: Expired [outside the seal's validity]"; a
// code without an explanation ends after the plug-in's text.
std::string codeText(int code, const std::string& pluginText) {
  std::string out = std::to_string(code) + ": " + pluginText;
  const std::string g = gloss(code);
  if (!g.empty()) out += " [" + g + "]";
  return out;
}

namespace {
// Takes `n` digits at `i` into `v`.
bool digits(const std::string& s, size_t& i, int n, int& v) {
  v = 0;
  for (int k = 0; k < n; ++k, ++i) {
    // The cast matters: isdigit is undefined for a negative char, which octets above 127 can be.
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}
// Takes at most one character. Callers ignore the result where the separator is optional.
bool skip(const std::string& s, size_t& i, const char* any) {
  if (i < s.size() && std::strchr(any, s[i]) != nullptr) {
    ++i;
    return true;
  }
  return false;
}
}  // namespace

// Example: "2401020304Z" has a run of 10 digits, so the year is 24, read as 2024, the seconds stay
// 0, and the result is "2024-01-02 03:04:00 UTC".
std::string showTime(const std::string& raw) {
  size_t b = raw.find_first_not_of(" \t"), e = raw.find_last_not_of(" \t");
  if (b == std::string::npos) return raw;
  const std::string s = raw.substr(b, e - b + 1);
  size_t i = 0;
  int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
  // A dash after four characters marks the form with separators; otherwise the number of leading
  // digits decides which compact form it is.
  const bool separated = s.size() > 4 && s[4] == '-';
  size_t run = 0;
  while (run < s.size() && std::isdigit(static_cast<unsigned char>(s[run]))) ++run;
  if (separated) {
    if (!digits(s, i, 4, year) || !skip(s, i, "-") || !digits(s, i, 2, mon) || !skip(s, i, "-") ||
        !digits(s, i, 2, day) || !skip(s, i, " T") || !digits(s, i, 2, hour) || !skip(s, i, ":") ||
        !digits(s, i, 2, min))
      return raw;
    // Seconds may be missing, but a colon after the minutes must be followed by two digits.
    if (skip(s, i, ":") && !digits(s, i, 2, sec)) return raw;
  } else {
    // UTCTime: two-digit years (1950-2049), seconds optional;
    // GeneralizedTime: four-digit years with seconds.
    const bool shortYear = run == 10 || run == 12;
    if (!shortYear && run != 14) return raw;
    if (!digits(s, i, shortYear ? 2 : 4, year)) return raw;
    if (shortYear) year += year < 50 ? 2000 : 1900;
    if (!digits(s, i, 2, mon) || !digits(s, i, 2, day) || !digits(s, i, 2, hour) || !digits(s, i, 2, min)) return raw;
    // With 10 digits the index has reached the end of the run here and seconds stay 0; with 12 or
    // 14 two digits are left.
    if (i < run && !digits(s, i, 2, sec)) return raw;
  }
  // A fraction of a second is dropped, not rounded.
  if (skip(s, i, ".,"))
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  // Second 60 is let through for leap seconds.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return raw;
  std::string zone;
  if (i < s.size() && s[i] == ' ') ++i;
  if (i == s.size()) {
    // The zone is stated as missing; assuming UTC or local time could be wrong by hours.
    zone = "(no zone given)";
  } else if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    zone = "UTC";
  } else if (s[i] == '+' || s[i] == '-') {
    // "+08", "+0800" and "+08:00" all come out as "+08:00". The clock time is shown as given and
    // not converted to UTC.
    const char sign = s[i++];
    int zh = 0, zm = 0;
    if (!digits(s, i, 2, zh)) return raw;
    skip(s, i, ":");
    if (i < s.size() && !digits(s, i, 2, zm)) return raw;
    // Anything left after the offset makes the whole text unreadable, so it is returned as it
    // came.
    if (i != s.size() || zh > 14 || zm > 59) return raw;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, zh, zm);
    zone = buf;
  } else {
    return raw;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d ", year, mon, day, hour, min, sec);
  return buf + zone;
}

}  // namespace cliconv
