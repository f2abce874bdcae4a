#pragma once

// Permission requests whose de-duplication hash the app and both hook engines must compute
// alike, each with the hash worked out apart from all of them: MD5 over the UTF-8 of
// "<tool>|<description>", a lone UTF-16 surrogate written as the three bytes of its code unit.

struct PermissionDedupVector {
    const char* name;
    const char* payload;  ///< a hook payload as the agent writes it
    const char* hash;
};

inline constexpr PermissionDedupVector kPermissionDedupVectors[] = {
    {"plain command", R"({"tool_name":"Bash","tool_input":{"command":"echo hello > hello.txt && cat hello.txt"}})",
     "845591d043c80117"},
    {"accented and CJK path", "{\"tool_name\":\"Write\",\"tool_input\":{\"file_path\":\"/home/dev/na\xc3\xafve \xe2\x9c\x93/\xe6\x97\xa5\xe6\x9c\xac.txt\"}}",
     "240b49e4e0766e0e"},
    {"lone low surrogate", R"({"tool_name":"Bash","tool_input":{"command":"\udc00"}})", "9b3a00133599122d"},
    {"lone high surrogate before a letter", R"({"tool_name":"Bash","tool_input":{"command":"echo a\ud800b"}})",
     "78e52bb446d16985"},
    {"high surrogate at the end", R"({"tool_name":"Bash","tool_input":{"command":"echo \udbff"}})", "c179018b8d58db63"},
    {"surrogates in the wrong order", R"({"tool_name":"Bash","tool_input":{"command":"echo \udc00\ud800"}})",
     "0cae41ccea7d1627"},
    {"escaped surrogate pair", R"({"tool_name":"Bash","tool_input":{"command":"echo \ud83d\ude00"}})", "4aa270044663ea6a"},
    {"characters beyond the BMP as UTF-8",
     "{\"tool_name\":\"Edit\",\"tool_input\":{\"file_path\":\"/home/dev/project/\xf0\x9f\x98\x80 \xf0\x90\x8d\x88.md\"}}",
     "ed71a31ca86cb0f9"},
    {"lone surrogates in the tool and the prompt", R"({"tool_name":"mcp__x\udfff","tool_input":{"prompt":"\ud800\ud800"}})",
     "caa652eb026c7166"},
};
