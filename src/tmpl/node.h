// The parse tree of a template. Nodes are plain mutable structs so that a
// pass over the tree (the escaper) can rewrite it before it is executed:
// append commands to an action's pipeline, change a text node's bytes, point
// a {{template}} call at another tree. Every node knows its line and column.
//
// Shapes, as written in template source:
//   ListNode        a sequence of nodes
//   TextNode        text between actions
//   ActionNode      {{pipeline}}: prints the pipeline's value unless it declares
//   PipeNode        [$a, $b :=|=] cmd | cmd | ...
//   CommandNode     arg arg ...: the first arg is what runs, the rest its arguments
//   IdentifierNode  a function name (printf, html, urlenc, _escHTML, ...)
//   VariableNode    $x.Field.Field   (ident = {"$x", "Field", "Field"})
//   DotNode, NilNode, BoolNode, NumberNode, StringNode
//   FieldNode       .A.B             (ident = {"A", "B"})
//   ChainNode       (pipeline).A.B or $x(...) style chains on a term
//   IfNode, RangeNode, WithNode   {{if p}}list{{else}}elseList{{end}}; an
//                   {{else if}} / {{else with}} is an elseList holding one
//                   IfNode / WithNode
//   TemplateNode    {{template "name" pipeline}}
//   BreakNode, ContinueNode, CommentNode
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/value.h"

namespace tw::tmpl {

enum class NodeType : uint8_t {
  List,
  Text,
  Action,
  Pipe,
  Command,
  Identifier,
  Variable,
  Dot,
  Nil,
  Field,
  Chain,
  Bool,
  Number,
  String,
  If,
  Range,
  With,
  Template,
  Break,
  Continue,
  Comment,
};

struct Tree;
struct Program;

struct Node {
  NodeType type;
  int line = 0;  // 1-based
  int col = 0;   // byte offset within the line, from 0 (as error texts print it)

  Node(NodeType t, int l, int c) : type(t), line(l), col(c) {}
  virtual ~Node() = default;
  Node(const Node&) = default;
  Node& operator=(const Node&) = delete;

  // A deep copy.
  virtual std::unique_ptr<Node> clone() const = 0;
  // Appends the node as template source text (round-trips through the parser).
  virtual void write(std::string& out) const = 0;
  std::string str() const {
    std::string s;
    write(s);
    return s;
  }
};

using NodePtr = std::unique_ptr<Node>;

template <class T>
std::unique_ptr<T> cloneNode(const std::unique_ptr<T>& n) {
  if (!n) return nullptr;
  return std::unique_ptr<T>(static_cast<T*>(n->clone().release()));
}

struct ListNode final : Node {
  std::vector<NodePtr> nodes;
  ListNode(int l, int c) : Node(NodeType::List, l, c) {}
  std::unique_ptr<Node> clone() const override;
  void write(std::string& out) const override;
};

struct TextNode final : Node {
  std::string text;
  TextNode(std::string t, int l, int c) : Node(NodeType::Text, l, c), text(std::move(t)) {}
  std::unique_ptr<Node> clone() const override { return std::make_unique<TextNode>(*this); }
  void write(std::string& out) const override { out += text; }
};

struct CommentNode final : Node {
  std::string text;  // with its /* */
  CommentNode(std::string t, int l, int c) : Node(NodeType::Comment, l, c), text(std::move(t)) {}
  std::unique_ptr<Node> clone() const override { return std::make_unique<CommentNode>(*this); }
  void write(std::string& out) const override { out += "{{" + text + "}}"; }
};

struct VariableNode;
struct CommandNode;

struct PipeNode final : Node {
  bool isAssign = false;  // `=` rather than `:=`
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
  PipeNode(int l, int c) : Node(NodeType::Pipe, l, c) {}
  PipeNode(const PipeNode& o);
  std::unique_ptr<Node> clone() const override { return std::make_unique<PipeNode>(*this); }
  void write(std::string& out) const override;
};

struct CommandNode final : Node {
  std::vector<NodePtr> args;
  CommandNode(int l, int c) : Node(NodeType::Command, l, c) {}
  CommandNode(const CommandNode& o);
  std::unique_ptr<Node> clone() const override { return std::make_unique<CommandNode>(*this); }
  void write(std::string& out) const override;
};

struct ActionNode final : Node {
  std::unique_ptr<PipeNode> pipe;
  // Filled when the page is prepared: how many of the pipeline's last
  // commands are escapers that can write straight into the output, and
  // their codes (esc::Escaper), first one first. -1 until then, and for
  // good in a set that does not escape; a copy starts unprepared.
  int8_t escCount = -1;
  uint8_t escCodes[4] = {};
  ActionNode(std::unique_ptr<PipeNode> p, int l, int c) : Node(NodeType::Action, l, c), pipe(std::move(p)) {}
  ActionNode(const ActionNode& o) : Node(o), pipe(cloneNode(o.pipe)) {}
  std::unique_ptr<Node> clone() const override { return std::make_unique<ActionNode>(*this); }
  void write(std::string& out) const override;
};

// A function name. The parser resolves built-ins and the set's functions into
// `builtin` / `func`; a node added later with only a name (an escaper, "_esc...")
// is looked up by name at execution: escapers, then built-ins, then the set's
// functions. A pass that adds nodes may also fill `func` itself.
struct IdentifierNode final : Node {
  std::string name;
  int builtin = -1;            // index into the built-in table, or -1
  const Func* func = nullptr;  // resolved function, if any
  IdentifierNode(std::string n, int l, int c) : Node(NodeType::Identifier, l, c), name(std::move(n)) {}
  std::unique_ptr<Node> clone() const override { return std::make_unique<IdentifierNode>(*this); }
  void write(std::string& out) const override { out += name; }
};

struct VariableNode final : Node {
  std::vector<std::string> ident;  // "$x" then field names
  VariableNode(std::vector<std::string> i, int l, int c)
      : Node(NodeType::Variable, l, c), ident(std::move(i)) {}
  std::unique_ptr<Node> clone() const override { return std::make_unique<VariableNode>(*this); }
  void write(std::string& out) const override;
};

struct DotNode final : Node {
  DotNode(int l, int c) : Node(NodeType::Dot, l, c) {}
  std::unique_ptr<Node> clone() const override { return std::make_unique<DotNode>(*this); }
  void write(std::string& out) const override { out += '.'; }
};

struct NilNode final : Node {
  NilNode(int l, int c) : Node(NodeType::Nil, l, c) {}
  std::unique_ptr<Node> clone() const override { return std::make_unique<NilNode>(*this); }
  void write(std::string& out) const override { out += "nil"; }
};

struct FieldNode final : Node {
  std::vector<std::string> ident;  // field names, without dots
  FieldNode(std::vector<std::string> i, int l, int c) : Node(NodeType::Field, l, c), ident(std::move(i)) {}
  std::unique_ptr<Node> clone() const override { return std::make_unique<FieldNode>(*this); }
  void write(std::string& out) const override;
};

struct ChainNode final : Node {
  NodePtr node;                    // the term the fields apply to
  std::vector<std::string> field;  // without dots
  ChainNode(NodePtr n, int l, int c) : Node(NodeType::Chain, l, c), node(std::move(n)) {}
  ChainNode(const ChainNode& o) : Node(o), node(o.node ? o.node->clone() : nullptr), field(o.field) {}
  std::unique_ptr<Node> clone() const override { return std::make_unique<ChainNode>(*this); }
  void write(std::string& out) const override;
};

struct BoolNode final : Node {
  bool val;
  BoolNode(bool v, int l, int c) : Node(NodeType::Bool, l, c), val(v) {}
  std::unique_ptr<Node> clone() const override { return std::make_unique<BoolNode>(*this); }
  void write(std::string& out) const override { out += val ? "true" : "false"; }
};

// A numeric literal. `value` is what it means as an argument of unknown type:
// a float when written with a fraction or exponent, else an int (characters
// like 'a' are ints).
struct NumberNode final : Node {
  std::string text;  // as written
  bool isInt = false, isFloat = false;
  int64_t i = 0;
  double f = 0;
  Value value;
  NumberNode(std::string t, int l, int c) : Node(NodeType::Number, l, c), text(std::move(t)) {}
  std::unique_ptr<Node> clone() const override { return std::make_unique<NumberNode>(*this); }
  void write(std::string& out) const override { out += text; }
};

struct StringNode final : Node {
  std::string quoted;  // as written, quotes included
  Value value;         // the text it stands for
  StringNode(std::string q, std::string t, int l, int c)
      : Node(NodeType::String, l, c), quoted(std::move(q)), value(std::move(t)) {}
  std::string_view text() const { return value.asString(); }
  std::unique_ptr<Node> clone() const override { return std::make_unique<StringNode>(*this); }
  void write(std::string& out) const override { out += quoted; }
};

// If, Range and With share this shape. elseList may be null.
struct BranchNode : Node {
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> elseList;
  BranchNode(NodeType t, int l, int c) : Node(t, l, c) {}
  BranchNode(const BranchNode& o)
      : Node(o), pipe(cloneNode(o.pipe)), list(cloneNode(o.list)), elseList(cloneNode(o.elseList)) {}
  void write(std::string& out) const override;
};

struct IfNode final : BranchNode {
  IfNode(int l, int c) : BranchNode(NodeType::If, l, c) {}
  std::unique_ptr<Node> clone() const override { return std::make_unique<IfNode>(*this); }
};
struct RangeNode final : BranchNode {
  RangeNode(int l, int c) : BranchNode(NodeType::Range, l, c) {}
  std::unique_ptr<Node> clone() const override { return std::make_unique<RangeNode>(*this); }
};
struct WithNode final : BranchNode {
  WithNode(int l, int c) : BranchNode(NodeType::With, l, c) {}
  std::unique_ptr<Node> clone() const override { return std::make_unique<WithNode>(*this); }
};

// {{template "name" pipe}}. When `target` is set, execution runs that tree
// and never looks the name up; otherwise the name is looked up in the set.
// A cloned node keeps the same target.
struct TemplateNode final : Node {
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null: dot is then nil
  const Tree* target = nullptr;
  TemplateNode(std::string n, int l, int c) : Node(NodeType::Template, l, c), name(std::move(n)) {}
  TemplateNode(const TemplateNode& o) : Node(o), name(o.name), pipe(cloneNode(o.pipe)), target(o.target) {}
  std::unique_ptr<Node> clone() const override { return std::make_unique<TemplateNode>(*this); }
  void write(std::string& out) const override;
};

struct BreakNode final : Node {
  BreakNode(int l, int c) : Node(NodeType::Break, l, c) {}
  std::unique_ptr<Node> clone() const override { return std::make_unique<BreakNode>(*this); }
  void write(std::string& out) const override { out += "{{break}}"; }
};
struct ContinueNode final : Node {
  ContinueNode(int l, int c) : Node(NodeType::Continue, l, c) {}
  std::unique_ptr<Node> clone() const override { return std::make_unique<ContinueNode>(*this); }
  void write(std::string& out) const override { out += "{{continue}}"; }
};

// One named template: a file's top level or a {{define}}/{{block}}.
struct Tree {
  std::string name;      // the template's name
  std::string fileName;  // the file it was parsed from (error texts name it)
  std::unique_ptr<ListNode> root;
  // The tree compiled, once its page is prepared (owned with the page's
  // trees); a copy starts without one.
  const Program* program = nullptr;

  // Deep copy; {{template}} targets are copied as they are.
  std::unique_ptr<Tree> clone() const;
  // The tree as template source.
  std::string str() const { return root ? root->str() : std::string(); }
};

// All templates of a set by name.
using TreeMap = std::map<std::string, std::unique_ptr<Tree>, std::less<>>;

// Whether a tree holds nothing but white space and comments: such a
// definition does not replace an earlier one of the same name.
bool isEmptyTree(const Node* n);

}  // namespace tw::tmpl
