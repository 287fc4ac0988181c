// The command protocol "KIV_COMMAND" on which components take orders (stop,
// statistic, updates, ...): its pipe-protocol instance, keywords, versions
// and the limits of what a peer's message may make this end allocate.
#pragma once

#include "base/server/KivBasPipeProtocol.h"

extern const char* const KIV_COMMAND_PROTOCOL_ID;

// Each response is its request's keyword plus one. Keywords below 100 belong
// to the handshake.
enum KivCommandProtocolKeywords : unsigned short {
    KIV_COMMAND_STOP = 100,
    KIV_COMMAND_STOP_RESPONSE = 101,
    KIV_COMMAND_START = 102,
    KIV_COMMAND_START_RESPONSE = 103,
    KIV_COMMAND_STATISTIC = 104,
    KIV_COMMAND_STATISTIC_RESPONSE = 105,
    KIV_COMMAND_KILL = 120,
    KIV_COMMAND_KILL_RESPONSE = 121,
    KIV_COMMAND_RUN_UPDATE = 122,
    KIV_COMMAND_RUN_UPDATE_RESPONSE = 123,
    KIV_COMMAND_RESTART = 124,
    KIV_COMMAND_RESTART_RESPONSE = 125,
    KIV_COMMAND_RUN_PREVALENCE = 126,
    KIV_COMMAND_RUN_PREVALENCE_RESPONSE = 127,
    KIV_COMMAND_RELOAD_JOV = 141,
    KIV_COMMAND_RELOAD_JOV_RESPONSE = 142,
    KIV_COMMAND_JOV_VERSION = 143,
    KIV_COMMAND_JOV_VERSION_RESPONSE = 144,
    KIV_COMMAND_UBOD_LOAD = 160,
    KIV_COMMAND_UBOD_LOAD_RESPONSE = 161,
    KIV_COMMAND_UBOD_UNLOAD = 180,
    KIV_COMMAND_UBOD_UNLOAD_RESPONSE = 181,
    KIV_COMMAND_UBOD_RELOAD = 200,
    KIV_COMMAND_UBOD_RELOAD_RESPONSE = 201,
    KIV_COMMAND_UBOD_UBO_VERSION = 220,
    KIV_COMMAND_UBOD_UBO_VERSION_RESPONSE = 221,
    KIV_COMMAND_UBOD_SHM_GET = 240,
    KIV_COMMAND_UBOD_SHM_GET_RESPONSE = 241,
};

// The first keyword of a command; lower ones are refused by a command channel.
constexpr unsigned short KIV_COMMAND_FIRST_KEYWORD = KIV_COMMAND_STOP;

// The template's version parameter.
constexpr unsigned short KIV_COMMAND_PROTOCOL_VERSION = 1;
// The message formats: 1 joins a RunUpdate's or RunPrevalence's arguments
// into one text, 2 sends them as a counted list. Command channels accept up
// to 2 and clients offer 2.
constexpr unsigned short KIV_COMMAND_FORMAT_JOINED = 1;
constexpr unsigned short KIV_COMMAND_FORMAT_LISTED = 2;
constexpr unsigned short KIV_COMMAND_HIGHEST_VERSION = KIV_COMMAND_FORMAT_LISTED;

// Every agreed version travels framed, so a whole command is at hand when it
// is read.
constexpr unsigned short KIV_COMMAND_FIRST_FRAMED_VERSION = 1;

using KivCommandProtocol =
    KivBasPipeProtocol<KIV_COMMAND_PROTOCOL_ID, KIV_PIPE_PROTOCOL_TYPE_DEFAULT, KIV_PIPE_PROT_ENCRYPTION_XOR,
                       KivCommandProtocolKeywords, KIV_COMMAND_PROTOCOL_VERSION, KIV_COMMAND_FIRST_FRAMED_VERSION>;

// Limits of a received command message, checked before anything is allocated.
struct KivCommandProtocolLimits {
    // Arguments of one RunUpdate or RunPrevalence; the system sends one.
    static constexpr unsigned int MAX_ARGUMENTS = 4096;
    // Values of one UbodShmGetResponse.
    static constexpr unsigned int MAX_SHM_VALUES = 1u << 20;
    // Bytes of one statistic blob; the TCP daemon's is 56.
    static constexpr unsigned int MAX_STATISTIC_SIZE = 1u << 20;
};
