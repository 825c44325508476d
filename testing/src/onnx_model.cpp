/*
 * Writes small ONNX models byte by byte in protobuf format, with no need for the ONNX library.
 * Message encodes fields, the helpers above Graph build the nested records, and Graph collects
 * nodes, weights, inputs and outputs before model() wraps them. gather() makes a plain table
 * lookup and mlp() a lookup followed by residual layers with seeded weights. Both also echo their
 * mask input as an output, which shows what the caller fed in.
 */
#include "testing_support/onnx_model.hpp"

#include <cstring>
#include <initializer_list>

namespace testing_support::onnx_model {
namespace {

// Protobuf wire format: a field key is (number << 3 | wire type); wire type 0
// is a varint, 2 a length-delimited run of bytes.
class Message {
 public:
  Message& varint(int field, std::uint64_t value) {
    key(field, 0);
    raw_varint(value);
    return *this;
  }
  // The length goes before the content, so a nested message must be complete when it is added: its
  // bytes are copied here and later changes to it are not seen. Adding the same field number again
  // appends another element of a repeated field.
  Message& bytes(int field, const std::string& value) {
    key(field, 2);
    raw_varint(value.size());
    out_ += value;
    return *this;
  }
  Message& message(int field, const Message& value) { return bytes(field, value.out_); }
  const std::string& str() const { return out_; }

 private:
  void key(int field, int wire) { raw_varint(static_cast<std::uint64_t>(field) << 3 | static_cast<std::uint64_t>(wire)); }
  // Seven bits per byte, lowest first, with the top bit set on all but the last. 300 (0x12C) gives
  // 0xAC, then 300 >> 7 = 2 gives 0x02.
  void raw_varint(std::uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<char>(value | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<char>(value));
  }
  std::string out_;
};

constexpr int kFloat = 1;
constexpr int kInt64 = 7;

// ValueInfoProto {name = 1, type = 2}; TypeProto {tensor_type = 1};
// Tensor {elem_type = 1, shape = 2}; TensorShapeProto {dim = 1};
// Dimension {dim_value = 1, dim_param = 2}.
Message value_info(const std::string& name, int element, std::initializer_list<const char*> dims) {
  Message shape;
  // Dimensions are written as names, not sizes, so the model accepts any batch and sequence
  // length.
  for (const char* dim : dims) shape.message(1, Message().bytes(2, dim));
  Message tensor;
  tensor.varint(1, static_cast<std::uint64_t>(element)).message(2, shape);
  return Message().bytes(1, name).message(2, Message().message(1, tensor));
}

// TensorProto {dims = 1, data_type = 2, name = 8, raw_data = 9}; raw data is
// little-endian, which is this machine's order.
Message initializer(const std::string& name, std::initializer_list<std::int64_t> dims, const std::vector<float>& data) {
  Message tensor;
  for (std::int64_t dim : dims) tensor.varint(1, static_cast<std::uint64_t>(dim));
  tensor.varint(2, kFloat).bytes(8, name);
  std::string raw(data.size() * sizeof(float), '\0');
  std::memcpy(raw.data(), data.data(), raw.size());
  return tensor.bytes(9, raw);
}

// NodeProto {input = 1, output = 2, name = 3, op_type = 4, attribute = 5}.
Message node(const std::string& op, std::initializer_list<std::string> inputs, const std::string& output,
             const std::string& name) {
  Message n;
  for (const std::string& input : inputs) n.bytes(1, input);
  n.bytes(2, output).bytes(3, name).bytes(4, op);
  return n;
}

// GraphProto {node = 1, name = 2, initializer = 5, input = 11, output = 12}. ONNX wants nodes in
// topological order, so a node is added after those whose outputs it reads.
struct Graph {
  Message graph;
  void add_inputs(bool token_type_ids) {
    graph.message(11, value_info("input_ids", kInt64, {"batch", "sequence"}));
    graph.message(11, value_info("attention_mask", kInt64, {"batch", "sequence"}));
    if (token_type_ids) graph.message(11, value_info("token_type_ids", kInt64, {"batch", "sequence"}));
  }
  void add_echoes(bool token_type_ids) {
    // Value names are unique within a graph, so the echo needs a name of its own and an Identity
    // node to carry the data across.
    graph.message(1, node("Identity", {"attention_mask"}, "attention_mask_out", "mask_echo"));
    graph.message(12, value_info("attention_mask_out", kInt64, {"batch", "sequence"}));
    if (token_type_ids) {
      graph.message(1, node("Identity", {"token_type_ids"}, "token_type_ids_out", "type_echo"));
      graph.message(12, value_info("token_type_ids_out", kInt64, {"batch", "sequence"}));
    }
  }
  // ModelProto {ir_version = 1, producer_name = 2, graph = 7, opset_import = 8};
  // OperatorSetIdProto {version = 2}.
  std::string model() {
    // This adds to `graph` itself, so model() is called once, after everything else has been
    // added.
    graph.bytes(2, "test_graph");
    return Message()
        .varint(1, 8)
        .bytes(2, "ostrel-vovi-tests")
        .message(7, graph)
        .message(8, Message().varint(2, 13))
        .str();
  }
};

}  // namespace

std::string gather(const Gather& model) {
  Graph g;
  // Gather without an axis attribute uses axis 0: each id picks a row, and ids of shape [batch,
  // sequence] give [batch, sequence, width].
  g.graph.message(1, node("Gather", {"table", "input_ids"}, model.output, "lookup"));
  g.graph.message(5, initializer("table", {model.rows, model.width}, model.table));
  g.add_inputs(model.token_type_ids);
  g.graph.message(12, value_info(model.output, kFloat, {"batch", "sequence", "width"}));
  g.add_echoes(model.token_type_ids);
  return g.model();
}

std::string mlp(const Mlp& model) {
  // The generator's state runs on from one tensor to the next. The same seed and sizes give the
  // same model, while reordering the random() calls below would change the weights.
  std::uint32_t state = model.seed;
  auto random = [&state](std::size_t count, float scale) {
    std::vector<float> values(count);
    for (float& v : values) {
      // Unsigned arithmetic wraps, which supplies the modulo 2^32 this linear congruential
      // generator relies on.
      state = state * 1664525U + 1013904223U;
      // The top 24 bits fit a float exactly and land in [0, 1), then in [-scale, scale). A shifted
      // value of 0 gives -scale, and 2^23 gives 0.
      v = (static_cast<float>(state >> 8) / static_cast<float>(1U << 24) - 0.5F) * 2.0F * scale;
    }
    return values;
  };
  Graph g;
  g.graph.message(1, node("Gather", {"embedding", "input_ids"}, "x0", "lookup"));
  g.graph.message(5, initializer("embedding", {model.vocabulary, model.width},
                                 random(static_cast<std::size_t>(model.vocabulary * model.width), 0.1F)));
  std::string x = "x0";
  for (int layer = 0; layer < model.layers; ++layer) {
    std::string l = std::to_string(layer);
    std::string w1 = "w1_" + l;
    std::string w2 = "w2_" + l;
    g.graph.message(5, initializer(w1, {model.width, model.hidden},
                                   random(static_cast<std::size_t>(model.width * model.hidden), 0.05F)));
    g.graph.message(5, initializer(w2, {model.hidden, model.width},
                                   random(static_cast<std::size_t>(model.hidden * model.width), 0.05F)));
    g.graph.message(1, node("MatMul", {x, w1}, "h" + l, "up" + l));
    g.graph.message(1, node("Relu", {"h" + l}, "r" + l, "relu" + l));
    g.graph.message(1, node("MatMul", {"r" + l, w2}, "y" + l, "down" + l));
    // The last layer's sum takes the name of the declared output, so `layers` must be at least 1.
    // With 2 layers the sums are "x1" and "last_hidden_state".
    std::string next = layer + 1 == model.layers ? "last_hidden_state" : "x" + std::to_string(layer + 1);
    // Adding the layer's input back keeps the width constant, so `x` can feed the next layer.
    g.graph.message(1, node("Add", {x, "y" + l}, next, "add" + l));
    x = next;
  }
  g.add_inputs(false);
  g.graph.message(12, value_info("last_hidden_state", kFloat, {"batch", "sequence", "width"}));
  g.add_echoes(false);
  return g.model();
}

}  // namespace testing_support::onnx_model
