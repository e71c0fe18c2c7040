// The pass after escaping: each tree of a prepared page becomes a program
// (program.h says what it holds and why).
#include <optional>

#include "tmpl/builtins.h"
#include "tmpl/program.h"

namespace tw::tmpl {

namespace {

class Compiler {
 public:
  Compiler(const FuncMap& funcs, const TextFuncMap& textForms, uint32_t& slots)
      : funcs_(funcs), textForms_(textForms), slots_(slots) {}

  std::unique_ptr<Program> compile(const Tree& t) {
    p_ = std::make_unique<Program>();
    p_->blocks.emplace_back();
    if (t.root) list(*t.root, 0);
    return std::move(p_);
  }

 private:
  const FuncMap& funcs_;
  const TextFuncMap& textForms_;
  uint32_t& slots_;
  std::unique_ptr<Program> p_;
  // One copy of each variable name, so that the executor finds a variable
  // a compiled statement declared by the name's address.
  std::vector<std::string_view> names_;

  std::string_view intern(std::string_view name) {
    for (std::string_view n : names_)
      if (n == name) return n;
    names_.push_back(name);
    return name;
  }

  uint32_t newBlock() {
    p_->blocks.emplace_back();
    return static_cast<uint32_t>(p_->blocks.size() - 1);
  }
  void add(uint32_t block, Op op) { p_->blocks[block].push_back(op); }
  uint32_t addExpr(Expr e) {
    p_->exprs.push_back(std::move(e));
    return static_cast<uint32_t>(p_->exprs.size() - 1);
  }

  void list(const ListNode& l, uint32_t block) {
    for (const auto& n : l.nodes) node(*n, block);
  }

  void node(const Node& n, uint32_t block) {
    Op op;
    op.node = &n;
    switch (n.type) {
      case NodeType::Text: {
        const auto& text = static_cast<const TextNode&>(n).text;
        if (text.empty()) return;
        op.code = OpCode::Text;
        op.text = text;
        break;
      }
      case NodeType::Comment: return;
      case NodeType::List: list(static_cast<const ListNode&>(n), block); return;
      case NodeType::Action: action(static_cast<const ActionNode&>(n), op); break;
      case NodeType::If:
      case NodeType::With: {
        const auto& b = static_cast<const BranchNode&>(n);
        op.code = OpCode::Branch;
        // with needs the condition's value, if only its truth.
        if (auto e = n.type == NodeType::With ? termPipeline(*b.pipe) : condPipeline(*b.pipe)) {
          op.hasCond = true;
          op.expr = *e;
        }
        branches(b, op);
        break;
      }
      case NodeType::Range:
        op.code = OpCode::Range;
        branches(static_cast<const BranchNode&>(n), op);
        break;
      case NodeType::Break: op.code = OpCode::Break; break;
      case NodeType::Continue: op.code = OpCode::Continue; break;
      default: op.code = OpCode::Walk; break;
    }
    add(block, op);
  }

  void branches(const BranchNode& b, Op& op) {
    op.body = newBlock();
    if (b.list) list(*b.list, op.body);
    if (b.elseList) {
      op.elseBody = newBlock();
      list(*b.elseList, op.elseBody);
    }
  }

  // A printing action that ends in escapers and prints one of the compiled
  // shapes; anything else is walked.
  void action(const ActionNode& a, Op& op) {
    op.code = OpCode::Walk;
    const PipeNode& p = *a.pipe;
    if (p.decl.size() == 1 && p.cmds.size() == 1) {
      // A variable set to one of the compiled shapes, or to what a
      // function gives.
      std::optional<uint32_t> e = command(*p.cmds[0]);
      if (!e) e = valueCall(*p.cmds[0]);
      if (!e) return;
      op.code = p.isAssign ? OpCode::Assign : OpCode::Declare;
      op.text = intern(p.decl[0]->ident[0]);
      op.expr = *e;
      return;
    }
    if (a.escCount <= 0 || !a.pipe->decl.empty()) return;
    size_t nesc = static_cast<unsigned char>(a.escCount);
    if (a.pipe->cmds.size() != nesc + 1) return;
    std::optional<uint32_t> e = command(*a.pipe->cmds[0]);
    if (!e) return;
    ExprKind kind = p_->exprs[*e].kind;
    // A script value prints a number unlike the text of its digits.
    if (kind == ExprKind::TimeUnix && static_cast<esc::Escaper>(a.escCodes[0]) == esc::Escaper::JsValue)
      return;
    op.code = kind == ExprKind::Term || kind == ExprKind::Literal ? OpCode::Print : OpCode::PrintText;
    op.expr = *e;
    size_t from = 0;
    // A function's URL text that normalizing would leave as it is.
    if (kind == ExprKind::Call && p_->exprs[*e].func->normalUrl() &&
        static_cast<esc::Escaper>(a.escCodes[0]) == esc::Escaper::UrlNormalizer)
      from = 1;
    op.nesc = static_cast<uint8_t>(nesc - from);
    for (size_t i = from; i < nesc; i++) op.esc[i - from] = static_cast<esc::Escaper>(a.escCodes[i]);
  }

  // A pipeline of one term, nothing declared: a branch's condition.
  std::optional<uint32_t> termPipeline(const PipeNode& p) {
    if (!p.decl.empty() || p.cmds.size() != 1 || p.cmds[0]->args.size() != 1) return std::nullopt;
    auto e = argument(*p.cmds[0]->args[0]);
    if (!e || p_->exprs[*e].kind != ExprKind::Term) return std::nullopt;
    return e;
  }

  // A pipeline of one condition, nothing declared: an if's.
  std::optional<uint32_t> condPipeline(const PipeNode& p) {
    if (!p.decl.empty() || p.cmds.size() != 1) return std::nullopt;
    return condition(*p.cmds[0]);
  }

  // eq, ne, and, or, not of compiled shapes, or a term.
  std::optional<uint32_t> condition(const CommandNode& c) {
    const auto& args = c.args;
    if (args.size() == 1) return argument(*args[0]);
    if (args[0]->type != NodeType::Identifier) return command(c);
    const auto& id = static_cast<const IdentifierNode&>(*args[0]);
    if (id.func) return command(c);
    Expr e{ExprKind::Term};
    size_t want = 0;  // arguments, when fixed
    switch (id.builtin) {
      case bEq:
        e.kind = ExprKind::Eq;
        want = 2;
        break;
      case bNe:
        e.kind = ExprKind::Ne;
        want = 2;
        break;
      case bNot:
        e.kind = ExprKind::Not;
        want = 1;
        break;
      case bAnd: e.kind = ExprKind::And; break;
      case bOr: e.kind = ExprKind::Or; break;
      default: return command(c);
    }
    if (want && args.size() - 1 != want) return std::nullopt;
    bool logic = e.kind == ExprKind::And || e.kind == ExprKind::Or || e.kind == ExprKind::Not;
    for (size_t i = 1; i < args.size(); i++) {
      std::optional<uint32_t> a;
      if (logic && args[i]->type == NodeType::Pipe) {
        const auto& p = static_cast<const PipeNode&>(*args[i]);
        if (p.decl.empty() && p.cmds.size() == 1) a = condition(*p.cmds[0]);
      } else {
        a = argument(*args[i]);
      }
      if (!a) return std::nullopt;
      e.args.push_back(*a);
    }
    return addExpr(std::move(e));
  }

  uint32_t term(std::string_view var, const std::vector<std::string>& ident, size_t from, size_t to) {
    Term t;
    t.var = var.empty() ? var : intern(var);
    for (size_t i = from; i < to; i++) t.fields.emplace_back(ident[i]);
    t.slot = slots_;
    slots_ += static_cast<uint32_t>(t.fields.size());
    p_->terms.push_back(std::move(t));
    Expr e{ExprKind::Term};
    e.term = static_cast<uint32_t>(p_->terms.size() - 1);
    return addExpr(std::move(e));
  }

  // A field or variable chain; one that ends in .Unix may be a time's.
  std::optional<uint32_t> chain(std::string_view var, const std::vector<std::string>& ident, size_t from) {
    if (ident.size() > from && ident.back() == "Unix") {
      uint32_t base = term(var, ident, from, ident.size() - 1);
      Expr e{ExprKind::TimeUnix};
      e.term = p_->exprs[base].term;
      return addExpr(std::move(e));
    }
    return term(var, ident, from, ident.size());
  }

  // A word in argument place.
  std::optional<uint32_t> argument(const Node& n) {
    switch (n.type) {
      case NodeType::Dot: return term({}, {}, 0, 0);
      case NodeType::Field: {
        const auto& f = static_cast<const FieldNode&>(n);
        // .T.Unix in argument place is left to the general path: only
        // printing knows its text is what it needs.
        if (f.ident.back() == "Unix") return std::nullopt;
        return term({}, f.ident, 0, f.ident.size());
      }
      case NodeType::Variable: {
        const auto& v = static_cast<const VariableNode&>(n);
        if (v.ident.back() == "Unix" && v.ident.size() > 1) return std::nullopt;
        return term(v.ident[0], v.ident, 1, v.ident.size());
      }
      case NodeType::String: {
        Expr e{ExprKind::Literal};
        e.literal = &static_cast<const StringNode&>(n).value;
        return addExpr(std::move(e));
      }
      case NodeType::Number: {
        Expr e{ExprKind::Literal};
        e.literal = &static_cast<const NumberNode&>(n).value;
        return addExpr(std::move(e));
      }
      case NodeType::Pipe: {
        const auto& p = static_cast<const PipeNode&>(n);
        if (!p.decl.empty() || p.cmds.size() != 1) return std::nullopt;
        return command(*p.cmds[0]);
      }
      default: return std::nullopt;
    }
  }

  const TextFunc* textForm(const IdentifierNode& id) const {
    if (!id.func) return nullptr;
    for (const auto& [name, f] : funcs_) {
      if (&f != id.func) continue;
      for (const auto& [tname, tf] : textForms_)
        if (tname == name) return &tf;
      return nullptr;
    }
    return nullptr;
  }

  std::optional<uint32_t> command(const CommandNode& c) {
    const auto& args = c.args;
    if (args.empty()) return std::nullopt;
    const Node& head = *args[0];
    if (args.size() == 1) {
      switch (head.type) {
        case NodeType::Field: return chain({}, static_cast<const FieldNode&>(head).ident, 0);
        case NodeType::Variable: {
          const auto& v = static_cast<const VariableNode&>(head);
          return chain(v.ident[0], v.ident, 1);
        }
        case NodeType::Dot:
        case NodeType::String: return argument(head);
        default: return std::nullopt;
      }
    }
    if (head.type == NodeType::Field && args.size() == 2 && args[1]->type == NodeType::String) {
      const auto& f = static_cast<const FieldNode&>(head);
      if (f.ident.size() < 2 || f.ident.back() != "Format") return std::nullopt;
      uint32_t base = term({}, f.ident, 0, f.ident.size() - 1);
      p_->layouts.push_back(
          std::make_unique<TimeLayout>(std::string(static_cast<const StringNode&>(*args[1]).text())));
      Expr e{ExprKind::TimeFormat};
      e.term = p_->exprs[base].term;
      e.layout = p_->layouts.back().get();
      return addExpr(std::move(e));
    }
    if (head.type != NodeType::Identifier) return std::nullopt;
    const auto& id = static_cast<const IdentifierNode&>(head);
    if (const TextFunc* tf = textForm(id)) {
      if (args.size() != 2) return std::nullopt;
      auto a = argument(*args[1]);
      if (!a) return std::nullopt;
      Expr e{ExprKind::Call};
      e.func = tf;
      e.args.push_back(*a);
      return addExpr(std::move(e));
    }
    if (id.builtin == bPrintf && !id.func && args.size() >= 2 && args[1]->type == NodeType::String)
      return printfOfTexts(static_cast<const StringNode&>(*args[1]).text(), c);
    return std::nullopt;
  }

  // A function of the set on one term or constant.
  std::optional<uint32_t> valueCall(const CommandNode& c) {
    if (c.args.size() != 2 || c.args[0]->type != NodeType::Identifier) return std::nullopt;
    const auto& id = static_cast<const IdentifierNode&>(*c.args[0]);
    if (!id.func) return std::nullopt;
    auto a = argument(*c.args[1]);
    if (!a || (p_->exprs[*a].kind != ExprKind::Term && p_->exprs[*a].kind != ExprKind::Literal))
      return std::nullopt;
    Expr e{ExprKind::FuncValue};
    e.fn = id.func;
    e.args.push_back(*a);
    return addExpr(std::move(e));
  }

  // printf whose format holds no verb but %s, one argument per verb.
  std::optional<uint32_t> printfOfTexts(std::string_view format, const CommandNode& c) {
    Expr e{ExprKind::Concat};
    size_t start = 0;
    for (size_t i = 0; i < format.size(); i++) {
      if (format[i] != '%') continue;
      if (i + 1 >= format.size() || format[i + 1] != 's') return std::nullopt;
      e.texts.push_back(format.substr(start, i - start));
      start = i + 2;
      i++;
    }
    e.texts.push_back(format.substr(start));
    if (c.args.size() - 2 != e.texts.size() - 1) return std::nullopt;
    for (size_t i = 2; i < c.args.size(); i++) {
      auto a = argument(*c.args[i]);
      if (!a) return std::nullopt;
      e.args.push_back(*a);
    }
    return addExpr(std::move(e));
  }
};

}  // namespace

std::unique_ptr<CompiledPage> compilePage(TreeMap& trees, const FuncMap& funcs,
                                          const TextFuncMap& textForms) {
  auto page = std::make_unique<CompiledPage>();
  Compiler c(funcs, textForms, page->slots);
  for (auto& [name, t] : trees) {
    page->programs.push_back(c.compile(*t));
    t->program = page->programs.back().get();
  }
  return page;
}

}  // namespace tw::tmpl
