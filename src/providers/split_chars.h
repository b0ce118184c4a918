// Joins the characters an agent cuts in two between the pieces of one
// streamed text (its reply, its reasoning).
//
// An agent that slices its text at UTF-16 code units, as slicing a
// JavaScript string does, may end one piece with the first half of a
// character (a high surrogate) and start the next with the second. The
// reader keeps such halves at the edges of a streamed piece
// (jsonrpc::Policy::stream_text, kept as base/text.h writes halves); every
// piece that comes out of here is valid UTF-8, so it can be published as it
// arrives: a high half that ends a piece is held back and joined with the
// low half that starts the next, and a half that finds no partner becomes
// U+FFFD.
//
//   SplitChars reply;
//   for (piece : pieces) publish(reply.join(std::move(piece)));
//   publish(reply.flush());        // at the turn's end: a half still held
//
// A plain value, one per stream of one turn; belongs to the session's task.
// Never fails.
#pragma once

#include <string>

namespace jov::providers {

class SplitChars {
 public:
  // `piece` as valid UTF-8: a half held from the piece before is joined
  // with a low half that starts this one, or becomes U+FFFD when none does;
  // a high half that ends this piece is held for the next; any other half
  // becomes U+FFFD. Empty when the piece held nothing else (an empty piece
  // comes back empty and changes nothing).
  std::string join(std::string piece);

  // The half still held, as U+FFFD, or empty when none is: for the end of
  // the stream.
  std::string flush();

  bool holding() const { return held_ != 0; }

 private:
  char16_t held_ = 0;  // the high half that ended the last piece, or 0
};

}  // namespace jov::providers
