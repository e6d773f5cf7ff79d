/* Test inputs for the Opus build's tests, made here rather than loaded: a
 * speech-like signal and low noise, 16-bit mono, and the redundancy-only
 * packets that the stock-decoder check reads. */
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace ko_opus_test {

/* Glottal pulses (a pitch that drifts around 120 Hz) through three formant
 * resonators whose centres move per syllable, with a syllable-rate envelope
 * and short pauses between words. Deterministic. */
std::vector<int16_t> speech_like(int rate, int ms);

/* White noise of a few LSB, deterministic. */
std::vector<int16_t> low_noise(int rate, int ms, int amplitude = 30);

/* The redundancy-only scenario at 16 kHz, 20 ms, in-band FEC with 20 % loss:
 * `regular` are the packets of one encoder over the whole input; a second
 * encoder fed the same input wrote `lbrr_only` in place of frame `at`,
 * without touching the input. */
struct LbrrScenario
{
    std::vector<std::vector<unsigned char>> regular;
    std::vector<unsigned char> lbrr_only;
    int at = 0;
};
bool make_lbrr_scenario(int at, LbrrScenario *out, std::string *why);

} // namespace ko_opus_test
