// The scoring library stand-in's rules in the anti-spam benchmarks: some
// match the generated mails, some never do, so every rule is searched
// through each whole mail.
#pragma once

namespace kivbench {

inline constexpr char kSpamRules[] =
    "score\t3\toffer\tfree offer\n"
    "score\t2\tclick\tclick here\n"
    "score\t1\tunsub\tunsubscribe\n"
    "score\t4\tlottery\tyou won the lottery\n"
    "score\t5\tpills\tcheap pills now\n"
    "phishing\tyes\tbank\tverify your account\n"
    "score\t9\tmarker\t|never|\n"
    "score\t7\ttilde\t~absent~\n";

}  // namespace kivbench
