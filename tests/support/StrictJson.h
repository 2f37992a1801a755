#pragma once

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace quorvalen::test
{

/** True when every backslash starts an escape JSON defines and every
    escaped surrogate is half of a pair (the strict reader below lets a lone
    low surrogate through). */
inline bool hasOnlyStandardEscapes (std::string_view json)
{
    auto unitAt = [&] (std::size_t at) -> long
    {
        if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u')
            return -1;
        return std::strtol (std::string (json.substr (at + 2, 4)).c_str(), nullptr, 16);
    };

    for (std::size_t i = 0; i < json.size(); ++i)
    {
        if (json[i] != '\\')
            continue;
        if (i + 1 >= json.size() || std::string_view ("\"\\/bfnrtu").find (json[i + 1]) == std::string_view::npos)
            return false;

        const auto unit = unitAt (i);
        if (unit >= 0xD800 && unit <= 0xDBFF)
        {
            const auto next = unitAt (i + 6);
            if (next < 0xDC00 || next > 0xDFFF)
                return false;
            i += 6;
        }
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
        {
            return false;
        }
        ++i;
    }
    return true;
}

/** True when the text is one JSON document a strict reader takes: only the
    escapes JSON defines, surrogate escapes in pairs, well-formed UTF-8. */
inline bool isStrictJson (std::string_view text)
{
    constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
    rapidjson::MemoryStream bytes (text.data(), text.size());
    rapidjson::BaseReaderHandler<> ignore;
    rapidjson::Reader reader;
    return ! reader.Parse<flags> (bytes, ignore).IsError() && hasOnlyStandardEscapes (text);
}

} // namespace quorvalen::test
