// SPDX-License-Identifier: MIT
// A strict reader of upload bodies: it accepts exactly the bytes the reporter
// is meant to write and nothing looser, and gives back the texts byte for
// byte. A general JSON parser would accept other escapes, other member
// orders or white space, and would judge raw bytes of 0x80 and above as
// UTF-8; this one tells any of those apart as a fault.
//
// The shape: one compact JSON array and a line feed; per record an object
// with the members "content", "func", "happentime", "level", "module" in
// that order; level a bare decimal integer; in strings only '"' and '\' and
// bytes below 0x20 escaped (\b \f \n \r \t, the rest as \u00xx in lower-case
// hex), every other byte raw. "null\n" is the empty batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct DecodedRecord {
    long long level = 0;
    std::string content;
    std::string func;
    std::string happentime;
    std::string module;

    bool operator==(const DecodedRecord& other) const
    {
        return level == other.level && content == other.content && func == other.func &&
               happentime == other.happentime && module == other.module;
    }
};

class BodyDecoder {
public:
    // Returns false, with the reason and its byte offset in why, when body
    // deviates from the shape anywhere.
    static bool Decode(const std::string& body, std::vector<DecodedRecord>& records,
                       std::string& why)
    {
        records.clear();
        BodyDecoder decoder(body);
        const bool ok = decoder.Body(records);
        if (!ok) {
            why = decoder.m_why + " at byte " + std::to_string(decoder.m_at);
        }
        return ok;
    }

    // The escaped form of one text, as the body must carry it.
    static std::string Escape(const std::string& text)
    {
        static const char* const kHex = "0123456789abcdef";
        std::string escaped;
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            switch (byte) {
                case '"':
                    escaped += "\\\"";
                    break;
                case '\\':
                    escaped += "\\\\";
                    break;
                case 0x08:
                    escaped += "\\b";
                    break;
                case 0x0C:
                    escaped += "\\f";
                    break;
                case 0x0A:
                    escaped += "\\n";
                    break;
                case 0x0D:
                    escaped += "\\r";
                    break;
                case 0x09:
                    escaped += "\\t";
                    break;
                default:
                    if (byte < 0x20) {
                        escaped += "\\u00";
                        escaped += kHex[byte >> 4];
                        escaped += kHex[byte & 0x0F];
                    } else {
                        escaped += c;
                    }
            }
        }
        return escaped;
    }

private:
    explicit BodyDecoder(const std::string& body) : m_body(body) {}

    bool Fail(const char* why)
    {
        m_why = why;
        return false;
    }

    bool Literal(const char* expected)
    {
        for (const char* p = expected; *p != '\0'; ++p, ++m_at) {
            if (m_at >= m_body.size() || m_body[m_at] != *p) {
                m_why = std::string("expected '") + expected + "'";
                return false;
            }
        }
        return true;
    }

    bool Body(std::vector<DecodedRecord>& records)
    {
        if (m_body == "null\n") {
            return true;
        }
        if (!Literal("[")) {
            return false;
        }
        for (;;) {
            DecodedRecord record;
            if (!Record(record)) {
                return false;
            }
            records.push_back(std::move(record));
            if (m_at < m_body.size() && m_body[m_at] == ',') {
                ++m_at;
                continue;
            }
            break;
        }
        if (!Literal("]\n")) {
            return false;
        }
        return m_at == m_body.size() || Fail("bytes after the final line feed");
    }

    bool Record(DecodedRecord& record)
    {
        return Literal("{\"content\":") && String(record.content) && Literal(",\"func\":") &&
               String(record.func) && Literal(",\"happentime\":") && String(record.happentime) &&
               Literal(",\"level\":") && Integer(record.level) && Literal(",\"module\":") &&
               String(record.module) && Literal("}");
    }

    bool Integer(long long& value)
    {
        bool negative = false;
        if (m_at < m_body.size() && m_body[m_at] == '-') {
            negative = true;
            ++m_at;
        }
        const std::size_t digits = m_at;
        unsigned long long magnitude = 0;
        while (m_at < m_body.size() && m_body[m_at] >= '0' && m_body[m_at] <= '9') {
            magnitude = magnitude * 10 + static_cast<unsigned long long>(m_body[m_at] - '0');
            if (magnitude > (1ULL << 40)) {
                return Fail("level out of range");
            }
            ++m_at;
        }
        if (m_at == digits) {
            return Fail("level is not an integer");
        }
        if (m_body[digits] == '0' && m_at - digits > 1) {
            return Fail("level with a leading zero");
        }
        if (negative && magnitude == 0) {
            return Fail("level -0");
        }
        value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
        return true;
    }

    bool String(std::string& text)
    {
        if (!Literal("\"")) {
            return false;
        }
        while (m_at < m_body.size()) {
            const auto byte = static_cast<unsigned char>(m_body[m_at]);
            if (byte == '"') {
                ++m_at;
                return true;
            }
            if (byte < 0x20) {
                return Fail("raw control byte in a string");
            }
            if (byte != '\\') {
                text += static_cast<char>(byte);
                ++m_at;
                continue;
            }
            if (++m_at >= m_body.size()) {
                break;
            }
            switch (m_body[m_at]) {
                case '"':
                    text += '"';
                    break;
                case '\\':
                    text += '\\';
                    break;
                case 'b':
                    text += '\b';
                    break;
                case 'f':
                    text += '\f';
                    break;
                case 'n':
                    text += '\n';
                    break;
                case 'r':
                    text += '\r';
                    break;
                case 't':
                    text += '\t';
                    break;
                case 'u': {
                    if (m_at + 5 > m_body.size() || m_body.compare(m_at + 1, 2, "00") != 0) {
                        return Fail("\\u escape other than \\u00xx");
                    }
                    const int high = HexDigit(m_body[m_at + 3]);
                    const int low = HexDigit(m_body[m_at + 4]);
                    if (high < 0 || low < 0 || high > 1) {
                        return Fail("\\u escape of a byte that needs none");
                    }
                    const int escapedByte = high * 16 + low;
                    if (escapedByte == 0x08 || escapedByte == 0x09 || escapedByte == 0x0A ||
                        escapedByte == 0x0C || escapedByte == 0x0D) {
                        return Fail("\\u escape where a short escape is due");
                    }
                    text += static_cast<char>(escapedByte);
                    m_at += 4;
                    break;
                }
                default:
                    return Fail("unknown escape");
            }
            ++m_at;
        }
        return Fail("unterminated string");
    }

    // Lower case only.
    static int HexDigit(char c)
    {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    }

    const std::string& m_body;
    std::size_t m_at = 0;
    std::string m_why;
};
