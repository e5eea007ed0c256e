// The request dispatcher: one Request in, exactly one Response out. It reads
// the payload record of the request type, calls the operation and wraps the
// outcome; every failure, an unknown type included, is a Response with
// `success` false and an ErrorPayload.
#pragma once

#include <memory>

#include "morva_runner/executor/executor.hpp"
#include "morva_runner/executor/platform/platform.hpp"
#include "morva_runner/executor/pty.hpp"
#include "morva_runner/protocol/records.hpp"
#include "morva_runner/runtime/task.hpp"

namespace morva_runner::client {

// What the requests work on; shared by every request task of a client.
struct Services {
  std::shared_ptr<executor::Executor> executor;
  std::shared_ptr<executor::pty::PtyManager> pty;
  std::shared_ptr<executor::platform::ComputerPlatform> computer;
};

// `services` must outlive the returned task. Never throws.
[[nodiscard]] runtime::Task<protocol::Response> handle_request(const Services& services,
                                                               const protocol::Request& request);

}  // namespace morva_runner::client
