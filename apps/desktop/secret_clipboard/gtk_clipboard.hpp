#pragma once

// The program's clipboard: the CLIPBOARD selection through GTK. A text is offered
// as "UTF8_STRING" and "text/plain;charset=utf-8"; marked as a secret, it is also
// offered as "x-kde-passwordManagerHint" with the content "secret", the hint that
// clipboard managers honour by keeping it out of their history.
//
// The selection's content stays in this process: while the program owns it, one
// copy of the text answers other programs' requests, and that copy is wiped as soon
// as the ownership goes (another program copied, or a clear of ours).
//
// The sequence number is a process-wide counter of our own, raised by every write
// and by every loss of the ownership, so any copy by another program changes it.
//
// Every GTK call runs on the main thread through AppHandle::post_to_main while the
// caller waits: call the backend from the blocking pool only.

#include <cstdint>

#include "framework/app.hpp"
#include "secret_clipboard/secret_clipboard.hpp"

namespace vorn::desktop::secret_clipboard {

class GtkClipboardBackend final : public ClipboardBackend {
 public:
  explicit GtkClipboardBackend(fw::AppHandle app) : app_(std::move(app)) {}

  // Fails without a display, and while a write or clear of ours holds the clipboard.
  bool open() override;
  // Gives up our own content of the selection.
  bool empty() override;
  bool set_privacy_marks() override;
  bool set_text(SecretText text) override;
  void close() override;
  [[nodiscard]] std::uint32_t sequence_number() override;

 private:
  fw::AppHandle app_;
};

}  // namespace vorn::desktop::secret_clipboard
