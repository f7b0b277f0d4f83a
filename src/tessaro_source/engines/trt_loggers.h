// The TensorRT loggers of both classes: the one recording logger of the process, what it logged during one call,
// and which logger a TrtSwapper engine logs to.
#pragma once

#include "runtime/callable.h"

namespace tessaro {

// The one logger of ours for the TensorRT module `trt` (lumigrid._tensorrt_log), at warning severity, that every
// builder and runtime of the process gets: TensorRT sends what it logs outside any one object to the first logger
// it was given. It writes what TensorRT logs as TensorRT's own logger does and keeps it for the refusals of the
// checked calls (trt_engine.h). TrtDetector keeps it as its `logger`; TrtSwapper keeps no logger on the object, so
// its engine's is remembered below.
py::object shared_recording_logger(py::handle trt);

// What `logger` records from now on: the messages that belong to one TensorRT call.
class LogWatch {
public:
    LogWatch(const Call& call, py::handle logger);
    // "TensorRT logged: [E] ...", or that it logged nothing, as a clause of an error message.
    py::str logged() const;

private:
    const Call& call_;
    py::handle logger_;
    py::object mark_;  // None: a logger that records nothing
};

// Remembers `logger` as the one `engine` was loaded with, for as long as that engine lives.
void remember_logger(py::handle engine, py::handle logger);

// The logger remembered for `engine`, or None for an engine loaded elsewhere.
py::object logger_of(py::handle engine);

}  // namespace tessaro
