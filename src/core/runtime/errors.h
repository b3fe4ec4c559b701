#pragma once

// The errors the core throws. Every failure is a CoreError whose text is the message R
// shows. A failed call into the CUDA driver, cuBLAS or cuSOLVER is the DeviceError kind: its
// text is "<context>: <status text>", and its fields let R raise it as a condition a caller
// can test without parsing text (class "quillmere_cuda_error", with status, status_name and
// context).

#include <stdexcept>
#include <string>

class CoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class DeviceLibrary { Driver, Cublas, Cusolver };

class DeviceError : public CoreError {
 public:
  DeviceError(DeviceLibrary library, int status, std::string status_name, std::string context,
              const std::string& status_text)
      : CoreError(context + ": " + status_text),
        library_(library),
        status_(status),
        status_name_(std::move(status_name)),
        context_(std::move(context)) {}

  // A text of its own instead of "<context>: <status text>".
  struct WholeText {};
  DeviceError(WholeText, DeviceLibrary library, int status, std::string status_name, std::string context,
              const std::string& text)
      : CoreError(text),
        library_(library),
        status_(status),
        status_name_(std::move(status_name)),
        context_(std::move(context)) {}

  DeviceLibrary library() const { return library_; }
  int status() const { return status_; }
  // The library's own name for the status ("CUDA_ERROR_OUT_OF_MEMORY"); empty when the
  // library gives none.
  const std::string& status_name() const { return status_name_; }
  const std::string& context() const { return context_; }

 private:
  DeviceLibrary library_;
  int status_;
  std::string status_name_;
  std::string context_;
};

// A routine refused because the device was lost earlier (runtime/device_loss.h): the text
// says so; status, name and context are those of the failure that lost it. R raises it with
// the class "quillmere_device_lost" before "quillmere_cuda_error".
class DeviceLostError : public DeviceError {
 public:
  DeviceLostError(int status, std::string status_name, std::string context, const std::string& text)
      : DeviceError(WholeText{}, DeviceLibrary::Driver, status, std::move(status_name), std::move(context), text) {}
};
