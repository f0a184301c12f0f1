/*
 * Turns a fixed list of JSON texts, valid and malformed, into fuzz inputs by putting a flags byte
 * in front of each.
 */
#include <string>
#include <vector>

#include "utcp/mgmt/json_fuzz.h"

namespace utcp_test {

std::vector<std::string> JsonFuzzSeeds() {
    const std::vector<std::string> texts = {
        R"({"jsonrpc":"2.0","method":"log_set_flag","params":{"flag":"all"},"id":1})",
        R"({"a":[1,2,{"b":null}],"c":"x"})",
        R"([true,false,null,-0,1.5e+3,6.5536E4,0.25,-12])",
        "\"\\uD83D\\uDE00 \\u00e9 \\n\\t\\\"\\\\\\/\\b\\f\\r\"",
        "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC\"",
        "[1,/* block */2] // line\n",
        "{} {\"next\":[]}",
        "[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]",
        "007",
        "{\"deep\":{\"er\":{\"est\":[{},[],\"\",0]}}}",
    };
    std::vector<std::string> seeds;
    for (size_t i = 0; i < texts.size(); i++) {
        // Flags byte: comments for the commented seed, pretty for every other.
        const char flags = static_cast<char>((texts[i].find("/*") != std::string::npos ? 1 : 0) | (i % 2 ? 2 : 0));
        // The count-and-character constructor keeps a zero flags byte, which a C string would
        // lose. The commented text at index 5 gets 1 | 2 = 3: comments and pretty output.
        seeds.push_back(std::string(1, flags) + texts[i]);
    }
    return seeds;
}

}  // namespace utcp_test
