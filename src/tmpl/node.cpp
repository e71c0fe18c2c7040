/*
 * Writes parse trees back as template source and makes deep copies of them. Both work recursively:
 * a node adds its own punctuation and leaves its children to their own write or clone, and all
 * output is appended to one string. Children are held by unique_ptr, so the copy constructors here
 * clone them one by one.
 */
#include "tmpl/node.h"

#include "base/quote.h"

namespace tw::tmpl {

std::unique_ptr<Node> ListNode::clone() const {
  auto n = std::make_unique<ListNode>(line, col);
  n->nodes.reserve(nodes.size());
  for (const auto& c : nodes) n->nodes.push_back(c->clone());
  return n;
}

void ListNode::write(std::string& out) const {
  for (const auto& c : nodes) c->write(out);
}

PipeNode::PipeNode(const PipeNode& o) : Node(o), isAssign(o.isAssign) {
  for (const auto& d : o.decl) decl.push_back(cloneNode(d));
  for (const auto& c : o.cmds) cmds.push_back(cloneNode(c));
}

void PipeNode::write(std::string& out) const {
  for (size_t i = 0; i < decl.size(); i++) {
    if (i) out += ", ";
    decl[i]->write(out);
  }
  if (!decl.empty()) out += isAssign ? " = " : " := ";
  for (size_t i = 0; i < cmds.size(); i++) {
    if (i) out += " | ";
    cmds[i]->write(out);
  }
}

CommandNode::CommandNode(const CommandNode& o) : Node(o) {
  args.reserve(o.args.size());
  for (const auto& a : o.args) args.push_back(a->clone());
}

void CommandNode::write(std::string& out) const {
  for (size_t i = 0; i < args.size(); i++) {
    if (i) out += ' ';
    // The tree does not record parentheses, so a pipeline used as an argument gets them back here.
    // Without them f (g | h) would come out as f g | h, which parses as two stages.
    if (args[i]->type == NodeType::Pipe) {
      out += '(';
      args[i]->write(out);
      out += ')';
    } else {
      args[i]->write(out);
    }
  }
}

void ActionNode::write(std::string& out) const {
  out += "{{";
  pipe->write(out);
  out += "}}";
}

void VariableNode::write(std::string& out) const {
  // ident[0] already carries its $, so dots go only between the parts.
  for (size_t i = 0; i < ident.size(); i++) {
    if (i) out += '.';
    out += ident[i];
  }
}

void FieldNode::write(std::string& out) const {
  for (const auto& f : ident) {
    out += '.';
    out += f;
  }
}

void ChainNode::write(std::string& out) const {
  if (node->type == NodeType::Pipe) {
    out += '(';
    node->write(out);
    out += ')';
  } else {
    node->write(out);
  }
  for (const auto& f : field) {
    out += '.';
    out += f;
  }
}

void BranchNode::write(std::string& out) const {
  const char* kw = type == NodeType::If ? "if" : type == NodeType::Range ? "range" : "with";
  out += "{{";
  out += kw;
  out += ' ';
  pipe->write(out);
  out += "}}";
  list->write(out);
  // An {{else if}} comes out as {{else}}{{if ...}}...{{end}}{{end}}, which parses to the same
  // nesting.
  if (elseList) {
    out += "{{else}}";
    elseList->write(out);
  }
  out += "{{end}}";
}

void TemplateNode::write(std::string& out) const {
  out += "{{template ";
  appendQuoted(out, name);
  if (pipe) {
    out += ' ';
    pipe->write(out);
  }
  out += "}}";
}

std::unique_ptr<Tree> Tree::clone() const {
  auto t = std::make_unique<Tree>();
  t->name = name;
  t->fileName = fileName;
  // A null root stays null.
  t->root = cloneNode(root);
  return t;
}

// Any node other than a list, text or comment makes the tree count as filled, even an action that
// only declares a variable.
bool isEmptyTree(const Node* n) {
  if (!n) return true;
  switch (n->type) {
    case NodeType::List:
      for (const auto& c : static_cast<const ListNode*>(n)->nodes)
        if (!isEmptyTree(c.get())) return false;
      return true;
    case NodeType::Text:
      for (char c : static_cast<const TextNode*>(n)->text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
      return true;
    case NodeType::Comment: return true;
    default: return false;
  }
}

}  // namespace tw::tmpl
