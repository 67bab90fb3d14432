// `kalvex-smsd queue list|show|cancel|resend`, `kalvex-smsd routes` and
// `kalvex-smsd test`: the operators' commands, which talk to the running
// relay over its HTTP API (its address and token from the configuration,
// or --url), print tables for people and JSON with --json, and exit with
// the statuses below. A cancel or resend asks first on a terminal; --yes
// answers for scripts, and without it nothing is done when standard input
// is not a terminal.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kalvex::relay {

constexpr int kOperatorMessageFailed = 1;  // test: the message ended without a delivery
constexpr int kOperatorNotFinal = 2;       // test: no final outcome within --timeout
constexpr int kOperatorRefused = 3;        // the relay refused a request (4xx)
constexpr int kOperatorUnreachable = 4;    // no answer from the relay, or a 5xx
constexpr int kOperatorDeclined = 5;       // not confirmed at the prompt: nothing was done
constexpr int kOperatorUsage = 64;
constexpr int kOperatorConfig = 78;

class OperatorCli {
  public:
    // Adds the subcommands to `app`.
    explicit OperatorCli(CLI::App& app);

    // True when the command line chose one of them.
    bool Chosen() const;
    // Runs the chosen command with the configuration `configFile`.
    int Run(const std::string& configFile, std::FILE* out, std::FILE* err);

  private:
    CLI::App* queue_ = nullptr;
    CLI::App* list_ = nullptr;
    CLI::App* show_ = nullptr;
    CLI::App* cancel_ = nullptr;
    CLI::App* resend_ = nullptr;
    CLI::App* routes_ = nullptr;
    CLI::App* test_ = nullptr;

    std::string url_;
    bool json_ = false;
    std::string state_;
    std::string recipient_;
    std::string since_;
    unsigned limit_ = 0;
    std::vector<std::int64_t> ids_;
    bool yes_ = false;
    std::string route_;
    std::string text_;
    unsigned timeoutS_ = 60;
};

}  // namespace kalvex::relay
