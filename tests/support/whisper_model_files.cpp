#include "whisper_model_files.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace ostrelo::testing_support {
namespace {

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;  // "ggml"

// The tensor element types of the format, by their numbers in the file.
enum class Type : std::int32_t { f32 = 0, f16 = 1, q8_0 = 8 };

// The model's file type: 8-bit weights ("mostly q8_0"), with the quantisation format's
// version in the thousands.
constexpr std::int32_t kFileTypeQ8 = 7 + 2 * 1000;
constexpr std::size_t kQ8Block = 32;  // values per block, each block led by its 16-bit scale

// IEEE half precision of a float in the normal range (or zero), rounded to nearest.
std::uint16_t half_bits(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  if (value == 0.0f || exponent <= 0) return sign;
  if (exponent >= 31) throw std::invalid_argument("value out of half-precision range");
  std::uint32_t mantissa = bits & 0x7FFFFFu;
  std::uint32_t half = (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
  if ((mantissa & 0x1FFFu) > 0x1000u || ((mantissa & 0x1FFFu) == 0x1000u && (half & 1u))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

class ModelWriter {
 public:
  explicit ModelWriter(std::uint32_t seed) : random_(seed) {}

  void u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out_ += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
  void f32(float value) { u32(std::bit_cast<std::uint32_t>(value)); }
  void f16(float value) {
    const std::uint16_t bits = half_bits(value);
    out_ += static_cast<char>(bits & 0xFF);
    out_ += static_cast<char>(bits >> 8);
  }
  void text(std::string_view value) {
    u32(static_cast<std::uint32_t>(value.size()));
    out_ += value;
  }

  float uniform(float spread) { return std::uniform_real_distribution<float>(-spread, spread)(random_); }

  // A tensor's header: its dimensions (innermost first), its name and its type, then its
  // values from `value(i)` for every element in order.
  template <typename Value>
  void tensor(std::string_view name, Type type, const std::vector<std::int32_t>& shape, Value value) {
    std::size_t count = 1;
    for (const auto n : shape) count *= static_cast<std::size_t>(n);
    i32(static_cast<std::int32_t>(shape.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(static_cast<std::int32_t>(type));
    for (const auto n : shape) i32(n);
    out_ += name;
    switch (type) {
      case Type::f32:
        for (std::size_t i = 0; i < count; ++i) f32(value(i));
        break;
      case Type::f16:
        for (std::size_t i = 0; i < count; ++i) f16(value(i));
        break;
      case Type::q8_0:
        q8_blocks(count, value);
        break;
    }
  }

  // Random values of the given spread around `centre`.
  void random_tensor(std::string_view name, Type type, const std::vector<std::int32_t>& shape,
                     float spread, float centre = 0.0f) {
    tensor(name, type, shape, [&](std::size_t) { return centre + uniform(spread); });
  }

  std::string take() { return std::move(out_); }

 private:
  // Each block of 32 values as one scale and 32 signed bytes: value = scale * byte.
  template <typename Value>
  void q8_blocks(std::size_t count, Value& value) {
    if (count % kQ8Block != 0) throw std::invalid_argument("an 8-bit tensor is made of whole blocks");
    for (std::size_t block = 0; block < count; block += kQ8Block) {
      float values[kQ8Block];
      float largest = 0.0f;
      for (std::size_t i = 0; i < kQ8Block; ++i) {
        values[i] = value(block + i);
        largest = std::max(largest, std::fabs(values[i]));
      }
      const float scale = largest / 127.0f;
      f16(scale);
      for (const float v : values) {
        const long byte = scale == 0.0f ? 0 : std::lround(v / scale);
        out_ += static_cast<char>(static_cast<std::int8_t>(byte));
      }
    }
  }

  std::mt19937 random_;
  std::string out_;
};

struct WhisperShape {
  std::int32_t vocabulary = 51865;
  std::int32_t audio_context = 1500;
  std::int32_t text_context = 448;
  std::int32_t width = 64;
  std::int32_t heads = 2;
  std::int32_t layers = 1;
  std::int32_t mel_bands = 80;
  std::int32_t fft_bins = 201;
  // Tokens below the end of text are text; after it come the start of transcript, the
  // languages, the tasks and the timestamps.
  std::int32_t end_of_text = 50257;
  std::int32_t start_of_transcript = 50258;
  std::int32_t languages = 99;
  std::int32_t first_word = 1000;  // the words the decoder is steered to
};

// Text tokens of two to four letters, a third of them with a leading space; token 220 is
// the lone space that the component looks up by its text.
std::string token_text(std::int32_t id) {
  static constexpr std::string_view kSyllables[] = {"ka", "lo", "mi", "nu", "re", "sa", "ti", "vo",
                                                    "be", "do", "fu", "ge", "ha", "ji", "pe", "wu"};
  if (id == 220) return " ";
  std::string word = id % 3 == 0 ? " " : "";
  word += kSyllables[id % 16];
  if (id >= 16) word += kSyllables[(id / 16) % 16];
  return word;
}

void write_attention(ModelWriter& w, const std::string& prefix, std::int32_t width, float spread) {
  w.random_tensor(prefix + ".query.weight", Type::q8_0, {width, width}, spread);
  w.random_tensor(prefix + ".query.bias", Type::f32, {width}, 0.02f);
  w.random_tensor(prefix + ".key.weight", Type::q8_0, {width, width}, spread);
  w.random_tensor(prefix + ".value.weight", Type::q8_0, {width, width}, spread);
  w.random_tensor(prefix + ".value.bias", Type::f32, {width}, 0.02f);
  w.random_tensor(prefix + ".out.weight", Type::q8_0, {width, width}, spread);
  w.random_tensor(prefix + ".out.bias", Type::f32, {width}, 0.02f);
}

void write_norm(ModelWriter& w, const std::string& prefix, std::int32_t width) {
  w.random_tensor(prefix + ".weight", Type::f32, {width}, 0.1f, 1.0f);
  w.random_tensor(prefix + ".bias", Type::f32, {width}, 0.02f);
}

void write_block(ModelWriter& w, const std::string& prefix, std::int32_t width, bool cross) {
  const float spread = 1.0f / std::sqrt(static_cast<float>(width));
  write_norm(w, prefix + ".mlp_ln", width);
  w.random_tensor(prefix + ".mlp.0.weight", Type::q8_0, {width, 4 * width}, spread);
  w.random_tensor(prefix + ".mlp.0.bias", Type::f32, {4 * width}, 0.02f);
  w.random_tensor(prefix + ".mlp.2.weight", Type::q8_0, {4 * width, width}, spread / 2);
  w.random_tensor(prefix + ".mlp.2.bias", Type::f32, {width}, 0.02f);
  write_norm(w, prefix + ".attn_ln", width);
  write_attention(w, prefix + ".attn", width, spread);
  if (!cross) return;
  write_norm(w, prefix + ".cross_attn_ln", width);
  write_attention(w, prefix + ".cross_attn", width, spread);
}

}  // namespace

std::string random_whisper_model(std::uint32_t seed) {
  const WhisperShape s;
  ModelWriter w(seed);
  w.u32(kGgmlMagic);
  for (const std::int32_t value : {s.vocabulary, s.audio_context, s.width, s.heads, s.layers,
                                   s.text_context, s.width, s.heads, s.layers, s.mel_bands}) {
    w.i32(value);
  }
  w.i32(kFileTypeQ8);

  // Mel filter bank: the bands' weights of each FFT bin.
  w.i32(s.mel_bands);
  w.i32(s.fft_bins);
  for (std::int32_t i = 0; i < s.mel_bands * s.fft_bins; ++i) w.f32(0.01f + w.uniform(0.01f));

  w.i32(s.vocabulary);
  for (std::int32_t id = 0; id < s.vocabulary; ++id) {
    w.text(id < s.end_of_text ? token_text(id) : "[_special_" + std::to_string(id) + "_]");
  }

  // Encoder: the convolutions over the mel bands, one block, the final norm.
  const std::int32_t width = s.width;
  w.random_tensor("encoder.positional_embedding", Type::f32, {width, s.audio_context}, 0.1f);
  w.random_tensor("encoder.conv1.weight", Type::f16, {3, s.mel_bands, width}, 0.1f);
  w.random_tensor("encoder.conv1.bias", Type::f32, {1, width}, 0.02f);
  w.random_tensor("encoder.conv2.weight", Type::f16, {3, width, width}, 0.1f);
  w.random_tensor("encoder.conv2.bias", Type::f32, {1, width}, 0.02f);
  write_norm(w, "encoder.ln_post", width);
  write_block(w, "encoder.blocks.0", width, false);

  // Decoder. Its final norm has no gain, so that whatever it hears, its state before the
  // token scores is the norm's bias `state`; the token embeddings, which give those
  // scores, are random too, but for the end of text and a few words, which lie along
  // `state`. The model thus says the first of those words, then ends the segment (the
  // component holds back the end of text as the first token), where a model of random
  // scores talks until the text context is full and is retried at higher temperatures.
  std::vector<float> state(static_cast<std::size_t>(width));
  for (auto& value : state) value = w.uniform(1.0f);
  float state_square = 0.0f;
  for (const float value : state) state_square += value * value;
  const auto along_state = [&](float score, std::size_t column) { return state[column] * score / state_square; };
  w.tensor("decoder.ln.weight", Type::f32, {width}, [](std::size_t) { return 0.0f; });
  w.tensor("decoder.ln.bias", Type::f32, {width}, [&](std::size_t i) { return state[i]; });
  w.random_tensor("decoder.positional_embedding", Type::f32, {width, s.text_context}, 0.1f);
  w.tensor("decoder.token_embedding.weight", Type::q8_0, {width, s.vocabulary}, [&](std::size_t i) {
    const auto token = static_cast<std::int32_t>(i / static_cast<std::size_t>(width));
    const std::size_t column = i % static_cast<std::size_t>(width);
    if (token == s.end_of_text) return along_state(30.0f, column);
    if (token >= s.first_word && token < s.first_word + 4) {
      return along_state(20.0f - static_cast<float>(token - s.first_word), column);
    }
    if (token < s.end_of_text) return w.uniform(0.1f);
    if (token > s.start_of_transcript && token <= s.start_of_transcript + s.languages) return w.uniform(0.3f);
    return 0.0f;
  });
  write_block(w, "decoder.blocks.0", width, true);
  return w.take();
}

std::string fixed_voice_activity_model(bool hears_speech, std::uint32_t seed) {
  struct Layer {
    std::int32_t in, out, kernel;
  };
  // The layout of the component's voice-activity model: a short-time Fourier transform of
  // 258 rows (129 real, 129 imaginary) over 256 samples, four convolutions, an LSTM of 128
  // and a final convolution to one score, on windows of 512 samples.
  constexpr Layer kLayers[] = {{129, 128, 3}, {128, 64, 3}, {64, 64, 3}, {64, 128, 3}};
  constexpr std::int32_t kHidden = 128;

  ModelWriter w(seed);
  w.u32(kGgmlMagic);
  w.text("silero-16k");
  for (const std::int32_t value : {5, 1, 2}) w.i32(value);  // the model's version
  w.i32(512);                                                // samples per window
  w.i32(64);                                                 // samples of context
  w.i32(static_cast<std::int32_t>(std::size(kLayers)));
  for (const auto& layer : kLayers) {
    w.i32(layer.in);
    w.i32(layer.out);
    w.i32(layer.kernel);
  }
  for (const std::int32_t value : {kHidden, kHidden, kHidden, 1}) w.i32(value);

  w.random_tensor("_model.stft.forward_basis_buffer", Type::f16, {256, 1, 258}, 0.1f);
  for (std::size_t i = 0; i < std::size(kLayers); ++i) {
    const auto& layer = kLayers[i];
    const std::string prefix = "_model.encoder." + std::to_string(i) + ".reparam_conv";
    w.random_tensor(prefix + ".weight", Type::f16, {layer.kernel, layer.in, layer.out}, 0.1f);
    w.random_tensor(prefix + ".bias", Type::f32, {layer.out}, 0.02f);
  }
  w.random_tensor("_model.decoder.rnn.weight_ih", Type::f32, {kHidden, 4 * kHidden}, 0.1f);
  w.random_tensor("_model.decoder.rnn.bias_ih", Type::f32, {4 * kHidden}, 0.02f);
  w.random_tensor("_model.decoder.rnn.weight_hh", Type::f32, {kHidden, 4 * kHidden}, 0.1f);
  w.random_tensor("_model.decoder.rnn.bias_hh", Type::f32, {4 * kHidden}, 0.02f);
  // The score of every window is the sigmoid of the final bias alone.
  w.tensor("_model.decoder.decoder.2.weight", Type::f16, {kHidden, 1}, [](std::size_t) { return 0.0f; });
  w.tensor("_model.decoder.decoder.2.bias", Type::f32, {1}, [&](std::size_t) { return hears_speech ? 8.0f : -8.0f; });
  return w.take();
}

}  // namespace ostrelo::testing_support
