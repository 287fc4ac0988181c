// The entry points of the vendor's scoring library libspamcatcher.so as the
// engine calls them: one engine handle per shell, one message handle per mail.
// Every call returns 0 for success or one of the codes below.
#pragma once

extern "C" {
typedef void* (*KivScEngineConstructor)(const char* rulesFolder);
typedef void (*KivScEngineDestructor)(void* engine);
typedef int (*KivScEngineInitialize)(void* engine);
typedef int (*KivScEngineSetOption)(void* engine, const char* name, const char* value);
// The size protocol: asked with a buffer smaller than the text (or none) the
// call returns KIV_SC_BUFFER_TOO_SMALL and sets *size to the text's length
// plus one; asked again with that size it copies the text.
typedef int (*KivScEngineGetOption)(void* engine, const char* name, char* buffer, int* size);
typedef int (*KivScEngineGetVersion)(void* engine, char* buffer, int* size);
typedef int (*KivScEngineRetrieveRules)(void* engine, const char* rulesFolder);
typedef int (*KivScEngineGetRuleVersion)(void* engine, char* buffer, int* size);
typedef int (*KivScEngineGetLastRuleUpdateTime)(void* engine, int* seconds);
typedef int (*KivScEngineAddAddress)(void* engine, int score, const char* address);
typedef int (*KivScEngineDeleteAddress)(void* engine, const char* address);
typedef int (*KivScEngineAddMessage)(void* engine, int score, const char* bytes, unsigned long length, int passOn);
typedef int (*KivScEngineReloadOptions)(void* engine);
typedef int (*KivScEngineReloadRules)(void* engine, const char* rulesFolder);
typedef void* (*KivScMsgConstructor)(void* engine);
typedef void (*KivScMsgDestructor)(void* message);
typedef int (*KivScMsgComputeScore)(void* message, const char* bytes, unsigned long length, int* score);
typedef int (*KivScMsgGetExtraInfo)(void* message, const char* item, char* buffer, int* size);
typedef int (*KivScMsgSetSmtpIpaddr)(void* message, const char* address);
typedef int (*KivScMsgSetSmtpEnvelope)(void* message, const char* envelope);
// Called during a rules fetch with the context given at registration, the
// rules-file number and two counters; a nonzero answer stops the fetch.
typedef int (*KivScProgressFunction)(void* context, int fileNumber, int done, int total);
typedef int (*KivScEngineSetUpdateCallback)(void* engine, KivScProgressFunction progress, void* context);
}

// Result codes of the library that the engine knows by number.
constexpr int KIV_SC_INVALID_ARGUMENT = 1001;
constexpr int KIV_SC_INVALID_OPTION_KEY = 1002;
constexpr int KIV_SC_INVALID_OPTION_VALUE = 1003;
constexpr int KIV_SC_BUFFER_TOO_SMALL = 1004;
constexpr int KIV_SC_OUT_OF_MEMORY = 1005;
constexpr int KIV_SC_INVALID_CONFIG_DIRECTORY = 1008;
constexpr int KIV_SC_NO_RULES_LOADED = 1009;
constexpr int KIV_SC_RULES_NOT_DOWNLOADED = 10011;
constexpr int KIV_SC_NETWORK_ERROR = 10016;
constexpr int KIV_SC_MERGE_FAILED = 10017;

// Scores the engine gives the library for listed addresses and trained mails.
constexpr int KIV_SC_BLACK_SCORE = 200;
constexpr int KIV_SC_WHITE_SCORE = -200;
