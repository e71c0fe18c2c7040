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
    scope_.clear();
    declUrlText_.clear();
    varPrints_.clear();
    if (t.root) list(*t.root, 0);
    settleVarPrints();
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

  // Which declaration each variable name stands for where the compiler is,
  // as the executor's variable stack will have it there, and of every
  // declaration of the tree whether all it is ever set to (when declared
  // and by every assignment) is one call of a URL text form, which URL
  // normalizing leaves as it is.
  struct InScope {
    std::string_view name;
    uint32_t decl;
  };
  std::vector<InScope> scope_;
  std::vector<uint8_t> declUrlText_;
  // Prints of a variable (block, op, declaration), settled once the tree
  // is compiled and every assignment seen.
  struct VarPrint {
    uint32_t block;
    size_t op;
    uint32_t decl;
  };
  std::vector<VarPrint> varPrints_;
  int printDecl_ = -1;  // set by action() for the op node() adds next

  int resolve(std::string_view name) const {
    for (size_t i = scope_.size(); i > 0; i--)
      if (scope_[i - 1].name == name) return static_cast<int>(scope_[i - 1].decl);
    return -1;
  }

  // The variables a pipeline declares or sets; a range's hold its index and
  // elements, not its value.
  void pipeVars(const PipeNode& p, bool ofRange) {
    for (const auto& c : p.cmds)
      for (const auto& a : c->args)
        if (a->type == NodeType::Pipe) pipeVars(static_cast<const PipeNode&>(*a), false);
    const bool urlText = !ofRange && p.decl.size() == 1 && p.cmds.size() == 1 && callsUrlTextForm(*p.cmds[0]);
    for (const auto& d : p.decl) {
      if (!p.isAssign) {
        declUrlText_.push_back(urlText);
        scope_.push_back(InScope{d->ident[0], static_cast<uint32_t>(declUrlText_.size() - 1)});
      } else if (int k = resolve(d->ident[0]); k >= 0) {
        declUrlText_[static_cast<size_t>(k)] &= static_cast<uint8_t>(urlText);
      }
    }
  }

  // Drops the URL normalizer from the prints of variables that only ever
  // hold URL text.
  void settleVarPrints() {
    for (const VarPrint& v : varPrints_) {
      Op& op = p_->blocks[v.block][v.op];
      if (!declUrlText_[v.decl] || op.nesc == 0 || op.esc[0] != esc::Escaper::UrlNormalizer) continue;
      for (size_t i = 1; i < op.nesc; i++) op.esc[i - 1] = op.esc[i];
      op.nesc--;
    }
  }

  bool callsUrlTextForm(const CommandNode& c) const {
    if (c.args.size() != 2 || c.args[0]->type != NodeType::Identifier) return false;
    const TextFunc* tf = textForm(static_cast<const IdentifierNode&>(*c.args[0]));
    return tf && tf->normalUrl();
  }

  std::string_view intern(std::string_view name) {
    for (std::string_view n : names_)
      if (n == name) return n;
    names_.push_back(name);
    return name;
  }

  // Blocks are passed around as indexes because adding one may move the vector's storage, which
  // would break a reference held by an outer list.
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
      case NodeType::Action:
        action(static_cast<const ActionNode&>(n), op);
        pipeVars(*static_cast<const ActionNode&>(n).pipe, false);
        break;
      case NodeType::If:
      case NodeType::With: {
        const auto& b = static_cast<const BranchNode&>(n);
        const size_t mark = scope_.size();  // its variables end with it
        pipeVars(*b.pipe, false);
        op.code = OpCode::Branch;
        // with needs the condition's value, if only its truth.
        if (auto e = n.type == NodeType::With ? termPipeline(*b.pipe) : condPipeline(*b.pipe)) {
          op.hasCond = true;
          op.expr = *e;
        }
        branches(b, op);
        scope_.resize(mark);
        break;
      }
      case NodeType::Range: {
        const auto& r = static_cast<const BranchNode&>(n);
        const size_t mark = scope_.size();
        pipeVars(*r.pipe, true);
        op.code = OpCode::Range;
        branches(r, op);
        scope_.resize(mark);
        break;
      }
      case NodeType::Break: op.code = OpCode::Break; break;
      case NodeType::Continue: op.code = OpCode::Continue; break;
      case NodeType::Template:
        if (const auto& tp = static_cast<const TemplateNode&>(n).pipe) pipeVars(*tp, false);
        op.code = OpCode::Walk;
        break;
      default: op.code = OpCode::Walk; break;
    }
    add(block, op);
    if (printDecl_ >= 0) {
      varPrints_.push_back(VarPrint{block, p_->blocks[block].size() - 1, static_cast<uint32_t>(printDecl_)});
      printDecl_ = -1;
    }
  }

  void branches(const BranchNode& b, Op& op) {
    op.body = newBlock();
    // What the body declares is gone where the else part runs.
    const size_t mark = scope_.size();
    if (b.list) list(*b.list, op.body);
    scope_.resize(mark);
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
    // A function's URL text that normalizing would leave as it is, made
    // here or held by a variable.
    const Expr& x = p_->exprs[*e];
    if (kind == ExprKind::Call && x.func->normalUrl() &&
        static_cast<esc::Escaper>(a.escCodes[0]) == esc::Escaper::UrlNormalizer)
      from = 1;
    if (kind == ExprKind::Term && !p_->terms[x.term].var.empty() && p_->terms[x.term].fields.empty())
      printDecl_ = resolve(p_->terms[x.term].var);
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
    // A name bound to a function is compiled as a call, so id.builtin counts only when there is no
    // such function.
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
    // Other counts are not compiled. That covers eq with three or more operands, which callBuiltin
    // accepts, as well as counts it reports as errors.
    if (want && args.size() - 1 != want) return std::nullopt;
    bool logic = e.kind == ExprKind::And || e.kind == ExprKind::Or || e.kind == ExprKind::Not;
    for (size_t i = 1; i < args.size(); i++) {
      std::optional<uint32_t> a;
      // Parentheses under and, or, not are compiled as conditions again; under eq and ne they go
      // through argument. For and .A (eq .B "x") in an empty program, .A is expression 0, .B is 1,
      // the literal 2, eq is 3 with operands 1 and 2, and the whole is 4 with operands 0 and 3.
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
      // The term is built without the last name, and the new expression refers to the same entry
      // in terms; base only serves to find that entry.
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
        // ident[0] is the variable's own name, so fields start at 1, and the size check keeps a
        // lone variable from being taken for a .Unix chain.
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

  // id.func is matched by address, so it must point into the same FuncMap that compilePage was
  // given; the name found there then picks the text form. The result points into textForms_, which
  // has to outlive the expression holding it.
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
      // Format needs a field before it to act as the time, so .Format "x" on dot itself is
      // refused.
      if (f.ident.size() < 2 || f.ident.back() != "Format") return std::nullopt;
      uint32_t base = term({}, f.ident, 0, f.ident.size() - 1);
      // Layouts are held through unique_ptr so that e.layout stays valid when the vector grows.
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
    // texts holds the pieces around the verbs, so it ends with one entry more than there are
    // verbs. The format "%s: %s!" gives "", ": " and "!", and needs two arguments after it.
    Expr e{ExprKind::Concat};
    size_t start = 0;
    for (size_t i = 0; i < format.size(); i++) {
      if (format[i] != '%') continue;
      // An escaped %%, a width, another verb or a lone % at the end makes the whole format
      // uncompiled.
      if (i + 1 >= format.size() || format[i + 1] != 's') return std::nullopt;
      e.texts.push_back(format.substr(start, i - start));
      start = i + 2;
      i++;
    }
    e.texts.push_back(format.substr(start));
    // The 2 stands for the printf word and the format; command has checked that both are there, so
    // the subtraction can't wrap.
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

// One Compiler serves every tree so that slot numbers run on across the page. The page owns the
// programs and each tree gets a plain pointer to its own, so t->program is valid only while the
// returned page lives.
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
