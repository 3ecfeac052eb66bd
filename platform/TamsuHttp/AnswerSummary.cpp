// SPDX-License-Identifier: MIT
// AnswerSummary, declared with the reader whose body it reads.
#include "ResponseReader.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr std::size_t kMaxSummary = 200;
// How much of a body is looked at to tell text from binary bytes.
constexpr std::size_t kSniffBytes = 1024;

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "text/html; charset=utf-8" gives "text/html".
std::string MediaType(const std::string& contentType)
{
    std::string type = Lower(contentType.substr(0, contentType.find(';')));
    const std::size_t begin = type.find_first_not_of(" \t");
    const std::size_t end = type.find_last_not_of(" \t");
    return begin == std::string::npos ? std::string() : type.substr(begin, end - begin + 1);
}

bool EndsWith(const std::string& text, const char* suffix)
{
    const std::size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

bool IsTextType(const std::string& type)
{
    return type.compare(0, 5, "text/") == 0 || type == "application/json" ||
           type == "application/xml" || type == "application/javascript" ||
           EndsWith(type, "+json") || EndsWith(type, "+xml");
}

// Text has no NUL, and, when its type is not given as text, no control
// bytes but white space.
bool LooksLikeText(const std::string& body, bool declaredText)
{
    const std::size_t end = std::min(body.size(), kSniffBytes);
    for (std::size_t i = 0; i < end; ++i) {
        const auto byte = static_cast<unsigned char>(body[i]);
        if (byte == 0) {
            return false;
        }
        if (!declaredText && (byte < 0x20 || byte == 0x7F) &&
            std::strchr("\t\n\r\f\v", byte) == nullptr) {
            return false;
        }
    }
    return true;
}

std::size_t FindNoCase(const std::string& text, const char* what, std::size_t from)
{
    const std::size_t length = std::strlen(what);
    for (std::size_t i = from; i + length <= text.size(); ++i) {
        if (::strncasecmp(text.c_str() + i, what, length) == 0) {
            return i;
        }
    }
    return std::string::npos;
}

bool LooksLikeHtml(const std::string& body)
{
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || body[first] != '<') {
        return false;
    }
    const std::string head = body.substr(first, kSniffBytes);
    return FindNoCase(head, "<html", 0) != std::string::npos ||
           FindNoCase(head, "<!doctype html", 0) != std::string::npos;
}

// &amp; and its kin, and numeric references; a character beyond ASCII
// becomes '?', an unknown reference stays as it is.
std::string DecodedEntities(const std::string& text)
{
    static const struct {
        const char* name;
        char value;
    } kNamed[] = {{"amp", '&'},  {"lt", '<'},    {"gt", '>'},
                  {"quot", '"'}, {"apos", '\''}, {"nbsp", ' '}};
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t semicolon = text[i] == '&' ? text.find(';', i) : std::string::npos;
        if (semicolon == std::string::npos || semicolon - i > 10) {
            decoded += text[i];
            continue;
        }
        const std::string name = text.substr(i + 1, semicolon - i - 1);
        long code = -1;
        if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const std::string digits = name.substr(hex ? 2 : 1);
            if (!digits.empty() &&
                digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") ==
                    std::string::npos) {
                code = std::strtol(digits.c_str(), nullptr, hex ? 16 : 10);
            }
        } else {
            for (const auto& named : kNamed) {
                if (name == named.name) {
                    code = static_cast<unsigned char>(named.value);
                }
            }
        }
        if (code < 0) {
            decoded += text[i];
            continue;
        }
        decoded += code >= 0x20 && code < 0x7F ? static_cast<char>(code) : '?';
        i = semicolon;
    }
    return decoded;
}

bool IsInlineTag(const std::string& name)
{
    static const char* const kInline[] = {"a",  "abbr", "b",     "big",  "code",   "em",  "font",
                                          "i",  "kbd",  "small", "span", "strong", "sub", "sup",
                                          "tt", "u",    "q",     "s",    "mark"};
    return std::any_of(std::begin(kInline), std::end(kInline),
                       [&](const char* tag) { return name == tag; });
}

bool HasText(const std::string& text)
{
    return std::any_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isspace(c) == 0; });
}

// The first run of text between the tags of a page, inline tags (<b>, <a>,
// ...) joining their text to it; scripts, styles and comments skipped.
std::string FirstHtmlText(const std::string& body)
{
    std::string run;
    std::size_t i = 0;
    while (i < body.size()) {
        if (body[i] != '<') {
            run += body[i++];
            continue;
        }
        if (body.compare(i, 4, "<!--") == 0) {
            const std::size_t end = body.find("-->", i + 4);
            i = end == std::string::npos ? body.size() : end + 3;
            continue;
        }
        const std::size_t close = body.find('>', i);
        if (close == std::string::npos) {
            break;
        }
        std::size_t nameBegin = i + 1 + (i + 1 < body.size() && body[i + 1] == '/' ? 1 : 0);
        std::size_t nameEnd = nameBegin;
        while (nameEnd < close && std::isalnum(static_cast<unsigned char>(body[nameEnd])) != 0) {
            ++nameEnd;
        }
        const std::string name = Lower(body.substr(nameBegin, nameEnd - nameBegin));
        i = close + 1;
        if (body[i - 2] != '/' && body[nameBegin - 1] != '/' &&
            (name == "script" || name == "style" || name == "title")) {
            const std::size_t end = FindNoCase(body, ("</" + name).c_str(), i);
            i = end == std::string::npos ? body.size() : end;
            continue;
        }
        if (IsInlineTag(name)) {
            continue;
        }
        if (HasText(run)) {
            break;
        }
        run.clear();
    }
    return HasText(run) ? DecodedEntities(run) : std::string();
}

std::string HtmlTitle(const std::string& body)
{
    std::size_t open = FindNoCase(body, "<title", 0);
    while (open != std::string::npos && open + 6 < body.size() && body[open + 6] != '>' &&
           std::isspace(static_cast<unsigned char>(body[open + 6])) == 0) {
        open = FindNoCase(body, "<title", open + 6);
    }
    if (open == std::string::npos) {
        return std::string();
    }
    const std::size_t begin = body.find('>', open);
    if (begin == std::string::npos) {
        return std::string();
    }
    const std::size_t end = FindNoCase(body, "</title", begin);
    return DecodedEntities(
        body.substr(begin + 1, (end == std::string::npos ? body.size() : end) - begin - 1));
}

// A page's title often repeats the status ("502 Bad Gateway"), which the
// caller shows anyway: what follows it is the summary.
std::string WithoutLeadingStatus(const std::string& text)
{
    const std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos || text.size() < begin + 4 ||
        !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(begin),
                     text.begin() + static_cast<std::ptrdiff_t>(begin + 3),
                     [](unsigned char c) { return std::isdigit(c) != 0; }) ||
        text[begin] < '1' || text[begin] > '5' ||
        std::isspace(static_cast<unsigned char>(text[begin + 3])) == 0 ||
        !HasText(text.substr(begin + 3))) {
        return text;
    }
    return text.substr(begin + 3);
}

std::string FirstTextLine(const std::string& body)
{
    std::size_t begin = 0;
    while (begin < body.size()) {
        const std::size_t end = std::min(body.find('\n', begin), body.size());
        const std::string line = body.substr(begin, end - begin);
        if (HasText(line)) {
            return line;
        }
        begin = end + 1;
    }
    return std::string();
}

// Printable ASCII only, white space collapsed, at most kMaxSummary bytes. A
// UTF-8 character beyond ASCII becomes one '?', as does any other byte from
// 0x80 up; other control bytes go.
std::string Printable(const std::string& text)
{
    std::string out;
    bool space = false;
    for (std::size_t i = 0; i < text.size() && out.size() <= kMaxSummary; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char c = 0;
        if (std::strchr(" \t\r\n\f\v", byte) != nullptr && byte != 0) {
            space = true;
            continue;
        }
        if (byte >= 0x20 && byte < 0x7F) {
            c = static_cast<char>(byte);
        } else if (byte >= 0x80) {
            const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 1;
            std::size_t next = 1;
            while (next < length && i + next < text.size() &&
                   (static_cast<unsigned char>(text[i + next]) & 0xC0) == 0x80) {
                ++next;
            }
            if (next == length && byte <= 0xF4) {
                i += length - 1;
            }
            c = '?';
        } else {
            continue;
        }
        if (space && !out.empty()) {
            out += ' ';
        }
        space = false;
        out += c;
    }
    if (out.size() > kMaxSummary) {
        out.resize(kMaxSummary - 3);
        while (!out.empty() && out.back() == ' ') {
            out.pop_back();
        }
        out += "...";
    }
    return out;
}

}  // namespace

std::string AnswerSummary(const std::string& body, const std::string& contentType)
{
    const std::string type = MediaType(contentType);
    const bool declaredText = IsTextType(type);
    if (body.empty() || (!type.empty() && !declaredText) || !LooksLikeText(body, declaredText)) {
        return std::string();
    }
    const bool html = type == "text/html" || type == "application/xhtml+xml" ||
                      (type.empty() && LooksLikeHtml(body));
    if (!html) {
        return Printable(FirstTextLine(body));
    }
    std::string summary = Printable(WithoutLeadingStatus(HtmlTitle(body)));
    if (summary.empty()) {
        summary = Printable(WithoutLeadingStatus(FirstHtmlText(body)));
    }
    return summary;
}
