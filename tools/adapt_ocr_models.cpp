// Adapts the two OCR graphs so that OpenCV 4.6's ONNX importer loads and runs them, and
// writes them with the recogniser's dictionary into the models folder of a build.
//
//   adapt_ocr_models SOURCE_DIR OUTPUT_DIR WIDTH...
//
// Detector (ch_PP-OCRv4_det_infer.onnx -> det.onnx):
//   - Clip nodes take their bounds as constant inputs; the importer reads only the
//     attribute form, so the constants become "min"/"max" attributes;
//   - the batch dimension is pinned to 1 and a Squeeze of axes 0 and 1 is appended, so the
//     output is the H x W probability map of text that the engine reads.
// Recogniser (ch_PP-OCRv4_rec_infer.onnx -> rec_W.onnx, one graph per input width W given):
//   - the same Clip rewrite;
//   - the input is pinned to 1 x 3 x 48 x W, since the importer refuses a Shape node over a
//     dynamic input;
//   - one-dimensional constants of length C added to or multiplied with the sequence
//     features become [W/8, C] tensors; the importer would turn them into Scale layers
//     that fail at run time.
// The dictionary is copied as keys.txt. Every output is written to a temporary file and
// renamed into place, so an interrupted build never leaves half a model behind.
#include <onnx/onnx_pb.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The recogniser reduces the width of its input by this factor.
constexpr int kRecogniserStride = 8;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, path);
}

onnx::ModelProto read_model(const fs::path& path) {
  onnx::ModelProto model;
  if (!model.ParseFromString(read_file(path))) {
    throw std::runtime_error(path.string() + " is not an ONNX model");
  }
  return model;
}

void write_model(const onnx::ModelProto& model, const fs::path& path) {
  std::string bytes;
  if (!model.SerializeToString(&bytes)) throw std::runtime_error("cannot serialise " + path.string());
  write_file(path, bytes);
}

// The float values of a tensor, from either of its two encodings.
std::vector<float> float_values(const onnx::TensorProto& tensor) {
  if (tensor.data_type() != onnx::TensorProto::FLOAT) {
    throw std::runtime_error("constant " + tensor.name() + " is not a float tensor");
  }
  if (tensor.has_raw_data()) {
    const std::string& raw = tensor.raw_data();
    std::vector<float> values(raw.size() / sizeof(float));
    std::memcpy(values.data(), raw.data(), values.size() * sizeof(float));
    return values;
  }
  return {tensor.float_data().begin(), tensor.float_data().end()};
}

// Constant tensors by the name of the value they define: Constant nodes and initializers.
std::map<std::string, onnx::TensorProto> constants(const onnx::GraphProto& graph) {
  std::map<std::string, onnx::TensorProto> found;
  for (const auto& initializer : graph.initializer()) found[initializer.name()] = initializer;
  for (const auto& node : graph.node()) {
    if (node.op_type() != "Constant") continue;
    for (const auto& attribute : node.attribute()) {
      if (attribute.name() == "value") found[node.output(0)] = attribute.t();
    }
  }
  return found;
}

float scalar(const std::map<std::string, onnx::TensorProto>& known, const std::string& name) {
  const auto it = known.find(name);
  if (it == known.end()) throw std::runtime_error("Clip bound " + name + " is not a constant");
  const std::vector<float> values = float_values(it->second);
  if (values.size() != 1) throw std::runtime_error("Clip bound " + name + " is not a scalar");
  return values.front();
}

void add_float_attribute(onnx::NodeProto& node, const std::string& name, float value) {
  onnx::AttributeProto* attribute = node.add_attribute();
  attribute->set_name(name);
  attribute->set_type(onnx::AttributeProto::FLOAT);
  attribute->set_f(value);
}

// Clip(x, min, max) with constant bounds -> Clip(x) with "min" and "max" attributes.
int clip_bounds_to_attributes(onnx::GraphProto& graph) {
  const auto known = constants(graph);
  int rewritten = 0;
  for (auto& node : *graph.mutable_node()) {
    if (node.op_type() != "Clip" || node.input_size() != 3) continue;
    const float low = scalar(known, node.input(1));
    const float high = scalar(known, node.input(2));
    node.mutable_input()->DeleteSubrange(1, 2);
    add_float_attribute(node, "min", low);
    add_float_attribute(node, "max", high);
    ++rewritten;
  }
  return rewritten;
}

void set_dimension(onnx::TensorShapeProto& shape, int index, std::int64_t value) {
  if (index >= shape.dim_size()) throw std::runtime_error("graph input has too few dimensions");
  shape.mutable_dim(index)->set_dim_value(value);
}

void adapt_detector(const fs::path& source, const fs::path& target) {
  onnx::ModelProto model = read_model(source);
  onnx::GraphProto& graph = *model.mutable_graph();
  if (clip_bounds_to_attributes(graph) == 0) throw std::runtime_error("detector: no Clip to adapt");
  if (graph.input_size() != 1 || graph.output_size() != 1) {
    throw std::runtime_error("detector: expected one input and one output");
  }
  set_dimension(*graph.mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape(),
                0, 1);

  const std::string probabilities = graph.output(0).name();
  onnx::NodeProto& squeeze = *graph.add_node();
  squeeze.set_op_type("Squeeze");
  squeeze.set_name("squeeze_batch_and_channel");
  squeeze.add_input(probabilities);
  squeeze.add_output("probability_map");
  onnx::AttributeProto& axes = *squeeze.add_attribute();
  axes.set_name("axes");
  axes.set_type(onnx::AttributeProto::INTS);
  axes.add_ints(0);
  axes.add_ints(1);

  onnx::ValueInfoProto& output = *graph.mutable_output(0);
  output.set_name("probability_map");
  onnx::TypeProto_Tensor& tensor = *output.mutable_type()->mutable_tensor_type();
  tensor.set_elem_type(onnx::TensorProto::FLOAT);
  tensor.mutable_shape()->clear_dim();
  tensor.mutable_shape()->add_dim()->set_dim_param("height");
  tensor.mutable_shape()->add_dim()->set_dim_param("width");
  write_model(model, target);
}

// Replaces every one-dimensional constant of length > 1 that feeds an Add or a Mul by a
// [steps, C] initializer holding the constant once per step.
int tile_sequence_constants(onnx::GraphProto& graph, int steps) {
  const auto known = constants(graph);
  std::map<std::string, std::string> tiled_names;
  int rewritten = 0;
  for (auto& node : *graph.mutable_node()) {
    if (node.op_type() != "Add" && node.op_type() != "Mul") continue;
    for (int i = 0; i < node.input_size(); ++i) {
      const auto it = known.find(node.input(i));
      if (it == known.end() || it->second.dims_size() != 1 || it->second.dims(0) <= 1) continue;
      auto [name, inserted] = tiled_names.try_emplace(node.input(i), node.input(i) + "_tiled");
      if (inserted) {
        const std::vector<float> row = float_values(it->second);
        std::string raw;
        raw.reserve(row.size() * sizeof(float) * static_cast<std::size_t>(steps));
        for (int step = 0; step < steps; ++step) {
          raw.append(reinterpret_cast<const char*>(row.data()), row.size() * sizeof(float));
        }
        onnx::TensorProto& tiled = *graph.add_initializer();
        tiled.set_name(name->second);
        tiled.set_data_type(onnx::TensorProto::FLOAT);
        tiled.add_dims(steps);
        tiled.add_dims(static_cast<std::int64_t>(row.size()));
        tiled.set_raw_data(std::move(raw));
      }
      node.set_input(i, name->second);
      ++rewritten;
    }
  }
  return rewritten;
}

void adapt_recogniser(const fs::path& source, const fs::path& target, int width) {
  onnx::ModelProto model = read_model(source);
  onnx::GraphProto& graph = *model.mutable_graph();
  clip_bounds_to_attributes(graph);
  if (graph.input_size() != 1) throw std::runtime_error("recogniser: expected one input");
  onnx::TensorShapeProto& shape =
      *graph.mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape();
  set_dimension(shape, 0, 1);
  set_dimension(shape, 3, width);
  if (tile_sequence_constants(graph, width / kRecogniserStride) == 0) {
    throw std::runtime_error("recogniser: no sequence constant to adapt");
  }
  write_model(model, target);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: adapt_ocr_models SOURCE_DIR OUTPUT_DIR WIDTH...\n";
    return 2;
  }
  try {
    const fs::path source = argv[1];
    const fs::path output = argv[2];
    fs::create_directories(output);
    adapt_detector(source / "ch_PP-OCRv4_det_infer.onnx", output / "det.onnx");
    for (int i = 3; i < argc; ++i) {
      const int width = std::stoi(argv[i]);
      if (width <= 0 || width % kRecogniserStride != 0) {
        throw std::invalid_argument(std::string("width is not a multiple of 8: ") + argv[i]);
      }
      adapt_recogniser(source / "ch_PP-OCRv4_rec_infer.onnx",
                       output / ("rec_" + std::to_string(width) + ".onnx"), width);
    }
    write_file(output / "keys.txt", read_file(source / "ppocr_keys_v1.txt"));
  } catch (const std::exception& failure) {
    std::cerr << "adapt_ocr_models: " << failure.what() << "\n";
    return 1;
  }
  google::protobuf::ShutdownProtobufLibrary();
  return 0;
}
