// The fake service as a stand-in for a person trying the program (scripts/run): real speech, which
// it cannot recognise, is answered with a text that names its length (marker audio still gives its
// words), and its text model answers with a visible, deterministic clean-up of the transcript, and
// an AI text request with the clean-up of its selection or a generated line naming its instruction.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tests/fakes/fake_service.hpp"

namespace quorvel::fakes {

// Makes `service` (and every other fake service of this process) answer as the stand-in.
void enable_stand_in(FakeService& service);
// The stand-in's purchase: WeChat Pay billing on, a MAX plan with paid upgrades to it, and an order
// paid and applied at its second query after its code was shown, as if the user had scanned it.
// POST /stand-in/payments {"payWhenQueried": false} holds the payments until the same with true.
void enable_stand_in_billing(FakeService& service);

// "stand-in service: 2.4 s of speech": the length of 16 kHz mono 16-bit PCM to a tenth of a second.
std::string stand_in_transcript(std::size_t pcm_bytes);
// Whether `pcm` (16-bit little-endian) is marker audio, its loud stretches each one sample value
// as word_chunk makes them; real speech is not, however loud.
bool marker_audio(std::string_view pcm);
// The stand-in text model's answer to the user text of a service call: the clean-up of a raw
// transcript, or for an AI text request the reply the program reads ({"kind","text"}): the selection
// cleaned up as an edit, else a generated line naming the instruction; empty for anything else.
std::string stand_in_reply(std::string_view user_text);
// Runs of white space made one space, the ends trimmed, the first letter upper-case and a closing
// full stop added when none ends it.
std::string stand_in_clean_up(std::string_view text);

}  // namespace quorvel::fakes
