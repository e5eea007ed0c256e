// Reading a typical 1 KiB service message against nlohmann::json::parse of
// the same text, and the whole request-to-response path against the same
// path written with nlohmann alone.
#include <benchmark/benchmark.h>

#include <string>

#include "morva_runner/protocol/json.hpp"

namespace {

using namespace morva_runner::protocol;

// An "exec" request whose command is a small script, about 1 KiB.
std::string typical_request() {
  // The text already carries JSON escapes: each `\\n` here becomes `\n` in the message, and `\\\"`
  // becomes an escaped quote, so reading the command has escapes to decode.
  std::string script =
      "set -euo pipefail\\ncd \\\"$HOME/projects/app\\\"\\n"
      "for f in src/*.ts; do\\n\\tprintf '%s\\\\t%d\\\\n' \\\"$f\\\" \\\"$(wc -l < "
      "\\\"$f\\\")\\\"\\n"
      "done\\ngit status --porcelain=v1 | head -n 50\\n";
  std::string command;
  while (command.size() < 820) command += script;
  // Beside the exec payload, `meta` holds a number, an array, a boolean and a fraction.
  return R"({"id":"4f7c2a9e-1b3d-4e8f-9a6b-2c5d7e8f9a0b","type":"exec","payload":{"command":")" +
         command + R"(","cwd":"projects/app","timeout":120},"meta":{"sent_at":1718000000123,)" +
         R"("trace":[1,2,3],"retry":false,"ratio":0.25}})";
}

std::string typical_output() {
  std::string out;
  while (out.size() < 1000) out += "src/main.ts\t120\nsrc/util/é.ts\t42\n M src/app.ts\n";
  return out;
}

// Built once before any benchmark runs, so the timed loops measure only reading and writing.
const std::string kText = typical_request();
const std::string kOutput = typical_output();

void request_read(benchmark::State& state) {
  for (auto _ : state) {
    auto request = parse_request(kText);
    benchmark::DoNotOptimize(request);
  }
  // Throughput counts the request text's bytes on every iteration.
  state.SetBytesProcessed(state.iterations() * kText.size());
  state.counters["text_bytes"] = static_cast<double>(kText.size());
}
BENCHMARK(request_read);

void nlohmann_parse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = Json::parse(kText);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * kText.size());
}
BENCHMARK(nlohmann_parse);

void request_cycle(benchmark::State& state) {
  for (auto _ : state) {
    auto request = parse_request(kText);
    auto exec = from_json<ExecPayload>(request->payload);
    // The first 8 characters of the parsed command go into the output, so the response depends on
    // what was read.
    ExecResult result{0, kOutput + exec->command.substr(0, 8), ""};
    // The response type is the request's own with `_result` appended, e.g. "exec" gives
    // "exec_result".
    std::string frame =
        to_json(Response{request->id, request->type + "_result", true, to_json(result)}).dump();
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(request_cycle);

void nlohmann_cycle(benchmark::State& state) {
  for (auto _ : state) {
    auto value = Json::parse(kText);
    // `at` throws on a missing key.
    const Json& payload = value.at("payload");
    ExecPayload exec{payload.at("command").get<std::string>(), payload.at("cwd").get<std::string>(),
                     payload.at("timeout").get<std::uint64_t>()};
    Json result = {
        {"exit_code", 0}, {"stdout", kOutput + exec.command.substr(0, 8)}, {"stderr", ""}};
    Json response = {{"id", value.at("id")},
                     {"type", value.at("type").get<std::string>() + "_result"},
                     {"success", true},
                     {"payload", std::move(result)}};
    std::string frame = response.dump();
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(nlohmann_cycle);

}  // namespace

BENCHMARK_MAIN();
