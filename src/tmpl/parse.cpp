// Recursive-descent parser for the template language.
#include "tmpl/parse.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/quote.h"
#include "base/unicode.h"
#include "tmpl/builtins.h"
#include "tmpl/lex.h"
#include "tmpl/literal.h"

namespace tw::tmpl {

namespace {

// ---- parser -------------------------------------------------------------------

// Thrown by fail() and caught in Parser::run(), so an error unwinds the
// recursive descent in one step; it never leaves this file, whose boundary
// (parseTemplate) returns a Result like the rest of the tree.
struct ParseError {};

// Walks the token list with one cursor, i_, and builds the trees top down: run and itemList
// collect nodes, textOrAction and action pick the construct, and pipeline, command, operand and
// term read what stands inside the delimiters. The token list does not change after construction,
// so references to tokens stay valid while the cursor moves on. An object serves for one run,
// since the cursor, the scopes and the results are not reset.
class Parser {
 public:
  Parser(std::string_view name, std::vector<Tok> toks, const FuncMap& funcs)
      : name_(name), toks_(std::move(toks)), funcs_(funcs) {}

  tw::Result<std::vector<std::unique_ptr<Tree>>> run() {
    try {
      auto top = std::make_unique<Tree>();
      top->name = std::string(name_);
      top->fileName = std::string(name_);
      vars_ = {"$"};
      top->root = std::make_unique<ListNode>(peek().line, peek().col);
      while (peek().type != T::Eof) {
        if (peek().type == T::LeftDelim) {
          // {{define}} is recognized only here, at the top level. Finding it takes two tokens of
          // lookahead, so the cursor goes back to the delimiter when another action follows.
          // Inside a list, define reaches pipeline and is reported as unexpected.
          size_t save = i_;
          next();
          if (nextNonSpace().type == T::Define) {
            parseDefinition();
            continue;
          }
          i_ = save;
        }
        NodePtr n = textOrAction();
        // A null node here is an {{end}} or {{else}} with no open construct to close.
        if (!n) fail(std::string("unexpected {{") + endOrElse_ + "}}");
        top->root->nodes.push_back(std::move(n));
      }
      // The top-level tree goes first in the result, ahead of the definitions collected while it
      // was being parsed.
      out_.insert(out_.begin(), std::move(top));
      return std::move(out_);
    } catch (const ParseError&) {
      return tw::Error(err_);
    }
  }

 private:
  // A view of the caller's string, which must live as long as the parser; the trees take their own
  // copies.
  std::string_view name_;
  std::vector<Tok> toks_;
  const FuncMap& funcs_;
  size_t i_ = 0;
  // Names in scope, innermost last, always starting with "$". Constructs cut it back to its old
  // length when they end. Only names are kept, to reject undefined variables while parsing.
  std::vector<std::string> vars_;
  // How many {{range}} bodies enclose the cursor within the current template; {{break}} and
  // {{continue}} need at least one.
  int rangeDepth_ = 0;
  int depth_ = 0;
  const char* endOrElse_ = "";  // set when textOrAction meets {{end}} / {{else}}
  // Line of the token consumed last, which fail() reports. Peeking does not change it.
  int lastLine_ = 1;
  std::vector<std::unique_ptr<Tree>> out_;
  std::string err_;

  const Tok& peek() const { return toks_[i_]; }
  const Tok& next() {
    const Tok& t = toks_[i_];
    lastLine_ = t.line;
    // The cursor stays on the last token, so reading past the end yields Eof again. The list must
    // not be empty, and its final Eof also stops the space skipping in peekNonSpace.
    if (i_ + 1 < toks_.size()) i_++;
    return t;
  }
  const Tok& peekNonSpace() {
    while (toks_[i_].type == T::Space) i_++;
    return toks_[i_];
  }
  const Tok& nextNonSpace() {
    peekNonSpace();
    return next();
  }

  [[noreturn]] void fail(const std::string& msg) { failAt(lastLine_, msg); }
  [[noreturn]] void failAt(int line, const std::string& msg) {
    // For example: template: page:3: unexpected EOF.
    err_ = "template: " + std::string(name_) + ":" + std::to_string(line) + ": " + msg;
    throw ParseError{};
  }

  // Names a token for an error message: keywords as <end>, other text quoted and cut to its first
  // 10 bytes.
  static std::string describe(const Tok& t) {
    switch (t.type) {
      case T::Eof: return "EOF";
      case T::Error: return t.val;
      case T::Block:
      case T::Break:
      case T::Continue:
      case T::Define:
      case T::Else:
      case T::End:
      case T::If:
      case T::Range:
      case T::Template:
      case T::With: return "<" + t.val + ">";
      default: break;
    }
    if (t.val.size() > 10) return quote(t.val.substr(0, 10)) + "...";
    return quote(t.val);
  }

  [[noreturn]] void unexpected(const Tok& t, std::string_view context) {
    // The lexer's own message is more exact than "unexpected ...", so it is passed on with the
    // line where the lexer stopped.
    if (t.type == T::Error) failAt(t.line, t.val);
    fail("unexpected " + describe(t) + " in " + std::string(context));
  }

  const Tok& expect(T type, std::string_view context) {
    const Tok& t = nextNonSpace();
    if (t.type != type) unexpected(t, context);
    return t;
  }

  // Counts one level of recursion for as long as it lives, so that deeply nested input ends in an
  // error and not in stack exhaustion. Control structures, blocks and parentheses each hold one.
  // If the constructor throws, the destructor does not run and depth_ stays raised, which does no
  // harm because the first error ends the parse.
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& pp) : p(pp) {
      if (++p.depth_ > kMaxParseDepth) p.fail("max nesting depth exceeded");
    }
    ~DepthGuard() { p.depth_--; }
  };

  // Keeps one tree per name. An empty newcomer is dropped, an empty earlier tree is replaced in
  // place, and two filled ones are an error reported at the line of the second name.
  void addTree(std::unique_ptr<Tree> t, int line) {
    for (auto& o : out_) {
      if (o->name != t->name) continue;
      if (isEmptyTree(t->root.get())) return;
      if (!isEmptyTree(o->root.get())) failAt(line, "multiple definition of template " + quote(t->name));
      o = std::move(t);
      return;
    }
    out_.push_back(std::move(t));
  }

  std::string templateName(const Tok& t, std::string_view context) {
    if (t.type != T::String && t.type != T::RawString) unexpected(t, context);
    std::string s;
    if (!unquoteString(t.val, s)) fail("invalid syntax in template name " + t.val);
    return s;
  }

  // Starts after the define keyword and reads through the matching {{end}}. The body gets a fresh
  // scope: with {{$x := 1}} before the definition, $x is undefined inside it and known again
  // afterwards.
  void parseDefinition() {
    const Tok& nt = nextNonSpace();
    int line = nt.line;
    std::string name = templateName(nt, "define clause");
    expect(T::RightDelim, "define clause");
    auto savedVars = std::move(vars_);
    int savedRange = rangeDepth_;
    // vars_ was moved from, so it must be assigned before use; "$" is the one name every template
    // starts with.
    vars_ = {"$"};
    rangeDepth_ = 0;
    auto t = std::make_unique<Tree>();
    t->name = name;
    t->fileName = std::string(name_);
    const char* end = nullptr;
    t->root = itemList(&end);
    // itemList either sets the terminator or throws, so end is not null here.
    if (std::strcmp(end, "end") != 0) fail("unexpected {{else}} in define clause");
    vars_ = std::move(savedVars);
    rangeDepth_ = savedRange;
    addTree(std::move(t), line);
  }

  // Nodes up to {{end}} or {{else}}; *term says which ("end" / "else").
  std::unique_ptr<ListNode> itemList(const char** term) {
    const Tok& p = peekNonSpace();
    auto list = std::make_unique<ListNode>(p.line, p.col);
    while (peekNonSpace().type != T::Eof) {
      NodePtr n = textOrAction();
      if (!n) {
        *term = endOrElse_;
        return list;
      }
      list->nodes.push_back(std::move(n));
    }
    // Input ran out before the closing {{end}}. Only the top level, which has its own loop in run,
    // may end at Eof.
    fail("unexpected EOF");
  }

  // A node; nullptr for {{end}} or {{else}} (endOrElse_ tells which).
  NodePtr textOrAction() {
    const Tok& t = nextNonSpace();
    switch (t.type) {
      case T::Text: return std::make_unique<TextNode>(t.val, t.line, t.col);
      case T::Comment: return std::make_unique<CommentNode>(t.val, t.line, t.col);
      case T::LeftDelim: return action();
      default: unexpected(t, "input");
    }
  }

  NodePtr action() {
    // t refers to the keyword even after next() steps past it. Other tokens are left in place
    // because they are the start of the action's pipeline.
    const Tok& t = peekNonSpace();
    switch (t.type) {
      case T::Block:
      case T::Break:
      case T::Continue:
      case T::Else:
      case T::End:
      case T::If:
      case T::Range:
      case T::With:
      case T::Template: next(); break;
      default: break;
    }
    switch (t.type) {
      case T::Block: return blockControl(t);
      case T::Break:
      case T::Continue: {
        bool brk = t.type == T::Break;
        int line = t.line, col = t.col;
        const Tok& r = nextNonSpace();
        if (r.type != T::RightDelim) unexpected(r, brk ? "{{break}}" : "{{continue}}");
        if (rangeDepth_ == 0) fail(brk ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
        if (brk) return std::make_unique<BreakNode>(line, col);
        return std::make_unique<ContinueNode>(line, col);
      }
      case T::Else: {
        const Tok& p = peekNonSpace();
        // For {{else if}} and {{else with}} the keyword stays unread, so that control can see it
        // and decide whether it may chain.
        if (p.type != T::If && p.type != T::With) expect(T::RightDelim, "else");
        endOrElse_ = "else";
        return nullptr;
      }
      case T::End:
        expect(T::RightDelim, "end");
        endOrElse_ = "end";
        return nullptr;
      case T::If: return control(std::make_unique<IfNode>(t.line, t.col), "if");
      case T::Range: return control(std::make_unique<RangeNode>(t.line, t.col), "range");
      case T::With: return control(std::make_unique<WithNode>(t.line, t.col), "with");
      case T::Template: return templateControl(t);
      default: break;
    }
    // Variables declared by a plain action stay in vars_ until the enclosing control structure,
    // definition or block ends.
    const Tok& p = peekNonSpace();
    int line = p.line, col = p.col;
    return std::make_unique<ActionNode>(pipeline("command", T::RightDelim), line, col);
  }

  // Parses everything after the keyword through the closing {{end}}. In {{if $x :=
  // .A}}one{{else}}two{{end}}, $x is known in both lists and gone afterwards, because vars_ is cut
  // back to mark only at the end.
  NodePtr control(std::unique_ptr<BranchNode> n, const char* context) {
    DepthGuard g(*this);
    size_t mark = vars_.size();
    bool isRange = std::strcmp(context, "range") == 0;
    n->pipe = pipeline(context, T::RightDelim);
    // Raised after the pipeline and lowered before the else part: the {{else}} list of a range is
    // not a loop body, so a {{break}} there belongs to an outer range or is an error.
    if (isRange) rangeDepth_++;
    const char* term = nullptr;
    n->list = itemList(&term);
    if (isRange) rangeDepth_--;
    if (std::strcmp(term, "else") == 0) {
      // {{else if}} / {{else with}} chain into a nested node that consumes the shared {{end}}.
      const Tok& p = peekNonSpace();
      if (std::strcmp(context, "if") == 0 && p.type == T::If) {
        const Tok& k = next();
        n->elseList = std::make_unique<ListNode>(k.line, k.col);
        // The recursive call holds its own depth guard while this one is still alive, so each link
        // of an {{else if}} chain costs one level of nesting.
        n->elseList->nodes.push_back(control(std::make_unique<IfNode>(k.line, k.col), "if"));
      } else if (std::strcmp(context, "with") == 0 && p.type == T::With) {
        const Tok& k = next();
        n->elseList = std::make_unique<ListNode>(k.line, k.col);
        n->elseList->nodes.push_back(control(std::make_unique<WithNode>(k.line, k.col), "with"));
      } else {
        // A keyword that cannot chain here, such as the with of {{if}}...{{else with}}, is still
        // unread and makes itemList report it as unexpected.
        n->elseList = itemList(&term);
        if (std::strcmp(term, "end") != 0) fail("expected end; found {{else}}");
      }
    }
    vars_.resize(mark);
    return n;
  }

  NodePtr templateControl(const Tok& kw) {
    const Tok& nt = nextNonSpace();
    auto n = std::make_unique<TemplateNode>(templateName(nt, "template clause"), kw.line, kw.col);
    // Without an argument pipe stays null.
    if (peekNonSpace().type != T::RightDelim) {
      n->pipe = pipeline("template clause", T::RightDelim);
    } else {
      next();
    }
    return n;
  }

  // Handles {{block "name" pipeline}}body{{end}} as a definition and a call in one: the body is
  // stored through addTree, and the returned TemplateNode calls it by name from where the block
  // stood.
  NodePtr blockControl(const Tok& kw) {
    DepthGuard g(*this);
    const Tok& nt = nextNonSpace();
    int line = nt.line;
    auto n = std::make_unique<TemplateNode>(templateName(nt, "block clause"), kw.line, kw.col);
    // The argument belongs to the surrounding template, so it is parsed before the scope is
    // replaced. It is required: an empty one fails with "missing value for block clause".
    n->pipe = pipeline("block clause", T::RightDelim);
    auto savedVars = std::move(vars_);
    int savedRange = rangeDepth_;
    vars_ = {"$"};
    // A block may stand inside a range, but its body is a separate template, so a {{break}} in it
    // cannot leave that range.
    rangeDepth_ = 0;
    auto t = std::make_unique<Tree>();
    t->name = n->name;
    t->fileName = std::string(name_);
    const char* term = nullptr;
    t->root = itemList(&term);
    if (std::strcmp(term, "end") != 0) fail("unexpected {{else}} in block clause");
    vars_ = std::move(savedVars);
    rangeDepth_ = savedRange;
    addTree(std::move(t), line);
    return n;
  }

  // Reads optional declarations, then commands, up to and including the end token: }} for an
  // action, ) for parentheses. context names the construct in error messages, and the value
  // "range" also allows two variables.
  std::unique_ptr<PipeNode> pipeline(const char* context, T end) {
    const Tok& first = peekNonSpace();
    auto pipe = std::make_unique<PipeNode>(first.line, first.col);
    // Declarations: $x := / $x = / $i, $e := (range only).
    for (;;) {
      const Tok& v = peekNonSpace();
      if (v.type != T::Variable) break;
      size_t save = i_;
      next();
      const Tok& nx = peekNonSpace();
      if (nx.type == T::Declare || nx.type == T::Assign) {
        bool assign = nx.type == T::Assign;
        pipe->isAssign = assign;
        next();
        // Assignment needs a name already in scope, so this test must come before the name is
        // pushed below.
        if (assign && !hasVar(v.val)) fail("undefined variable " + quote(v.val));
        pipe->decl.push_back(std::make_unique<VariableNode>(std::vector<std::string>{v.val}, v.line, v.col));
        vars_.push_back(v.val);
        break;
      }
      if (nx.type == T::Char && nx.val == ",") {
        next();
        pipe->decl.push_back(std::make_unique<VariableNode>(std::vector<std::string>{v.val}, v.line, v.col));
        // For $i, $e := .L the first pass stores $i, sees the comma with one name held and loops;
        // the second stores $e and stops at the operator. A comma after the second name brings the
        // count to 2 and fails.
        if (std::strcmp(context, "range") == 0 && pipe->decl.size() < 2) {
          T k = peekNonSpace().type;
          if (k == T::Variable) continue;
          fail("range can only initialize variables");
        }
        fail(std::string("too many declarations in ") + context);
      }
      // The variable was no declaration but the start of a command, as in {{$x.Name}}, so it is
      // put back for command() to read.
      i_ = save;
      break;
    }
    // Whether the first name is new or must already exist depends on the operator, which comes
    // only after the second name.
    if (pipe->decl.size() == 2) {
      // "$i, $e" registered only the second name above.
      if (pipe->isAssign && !hasVar(pipe->decl[0]->ident[0]))
        fail("undefined variable " + quote(pipe->decl[0]->ident[0]));
      if (!pipe->isAssign) vars_.push_back(pipe->decl[0]->ident[0]);
    }
    for (;;) {
      const Tok& t = peekNonSpace();
      if (t.type == end) {
        next();
        if (pipe->cmds.empty()) fail(std::string("missing value for ") + context);
        // The first stage may be a plain value, but later ones must be something that can run:
        // {{"a" | print}} passes, while {{print | "a"}} fails at stage 2. args[0] exists because
        // command() refuses to return an empty command.
        for (size_t k = 1; k < pipe->cmds.size(); k++) {
          NodeType a = pipe->cmds[k]->args[0]->type;
          if (a == NodeType::Bool || a == NodeType::Dot || a == NodeType::Nil || a == NodeType::Number ||
              a == NodeType::String)
            fail("non executable command in pipeline stage " + std::to_string(k + 1));
        }
        return pipe;
      }
      switch (t.type) {
        case T::Bool:
        case T::CharConst:
        case T::Dot:
        case T::Field:
        case T::Identifier:
        case T::Number:
        case T::Nil:
        case T::RawString:
        case T::String:
        case T::Variable:
        case T::LeftParen: pipe->cmds.push_back(command()); break;
        default: next(); unexpected(t, context);
      }
    }
  }

  bool hasVar(const std::string& v) const {
    for (const auto& n : vars_)
      if (n == v) return true;
    return false;
  }

  std::unique_ptr<CommandNode> command() {
    const Tok& p = peekNonSpace();
    auto cmd = std::make_unique<CommandNode>(p.line, p.col);
    for (;;) {
      peekNonSpace();
      // Null after trailing space, as in {{.X }}; the token that ended the operand is then judged
      // below.
      NodePtr op = operand();
      if (op) cmd->args.push_back(std::move(op));
      // Uses peek() because the space matters: it separates arguments, and two operands that
      // touch, like "a""b", are an error.
      const Tok& t = peek();
      if (t.type == T::Space) {
        next();
        continue;
      }
      // The closing token is left for pipeline, which knows whether it expects }} or ). A | is
      // consumed here, so pipeline goes straight on to the next command.
      if (t.type == T::RightDelim || t.type == T::RightParen) break;
      if (t.type == T::Pipe) {
        next();
        break;
      }
      next();
      unexpected(t, "operand");
    }
    if (cmd->args.empty()) fail("empty command");
    return cmd;
  }

  NodePtr operand() {
    NodePtr node = term();
    if (!node) return nullptr;
    // peek() does not skip space, so only fields that touch the term join it: $x.A is one operand,
    // $x .A is two.
    if (peek().type == T::Field) {
      std::vector<std::string> fields;
      int line = peek().line, col = peek().col;
      while (peek().type == T::Field) fields.push_back(next().val.substr(1));
      // Fields and variables take further names into their own ident: .A then .B gives {"A", "B"},
      // and $x then .A gives {"$x", "A"}. Function names and parenthesized pipelines are wrapped
      // in a ChainNode, and literals have no fields.
      switch (node->type) {
        case NodeType::Field: {
          auto* f = static_cast<FieldNode*>(node.get());
          for (auto& s : fields) f->ident.push_back(std::move(s));
          break;
        }
        case NodeType::Variable: {
          auto* v = static_cast<VariableNode*>(node.get());
          for (auto& s : fields) v->ident.push_back(std::move(s));
          break;
        }
        case NodeType::Bool:
        case NodeType::String:
        case NodeType::Number:
        case NodeType::Nil:
        case NodeType::Dot: fail("unexpected . after term " + quote(node->str()));
        default: {
          auto chain = std::make_unique<ChainNode>(std::move(node), line, col);
          chain->field = std::move(fields);
          node = std::move(chain);
        }
      }
    }
    return node;
  }

  // Consumes a token only if it can start an operand; otherwise it returns null with the cursor on
  // that token and leaves the verdict to the caller.
  NodePtr term() {
    const Tok& t = peekNonSpace();
    switch (t.type) {
      case T::Identifier:
      case T::Dot:
      case T::Nil:
      case T::Variable:
      case T::Field:
      case T::Bool:
      case T::Number:
      case T::CharConst:
      case T::LeftParen:
      case T::String:
      case T::RawString: next(); break;
      default: return nullptr;
    }
    switch (t.type) {
      case T::Identifier: {
        auto id = std::make_unique<IdentifierNode>(t.val, t.line, t.col);
        // Escaper names are reserved for the escaping pass.
        bool reserved = t.val.rfind("_esc", 0) == 0;
        // Built-ins are tried first, so a function in the set cannot replace one of the same name.
        // A name starting with _esc matches neither table and is reported as not defined.
        int b = reserved ? -1 : findBuiltin(t.val);
        if (b >= 0) {
          id->builtin = b;
        } else {
          // A later entry of the table wins, as map insertion would.
          for (const auto& [n, f] : funcs_)
            if (!reserved && n == t.val) id->func = &f;
          if (!id->func) fail("function " + quote(t.val) + " not defined");
        }
        return id;
      }
      case T::Dot: return std::make_unique<DotNode>(t.line, t.col);
      case T::Nil: return std::make_unique<NilNode>(t.line, t.col);
      case T::Variable:
        if (!hasVar(t.val)) fail("undefined variable " + quote(t.val));
        return std::make_unique<VariableNode>(std::vector<std::string>{t.val}, t.line, t.col);
      case T::Field:
        return std::make_unique<FieldNode>(std::vector<std::string>{t.val.substr(1)}, t.line, t.col);
      case T::Bool: return std::make_unique<BoolNode>(t.val == "true", t.line, t.col);
      case T::Number:
      case T::CharConst: return number(t);
      case T::LeftParen: {
        DepthGuard g(*this);
        return pipeline("parenthesized pipeline", T::RightParen);
      }
      case T::String:
      case T::RawString: {
        std::string s;
        if (!unquoteString(t.val, s)) fail("invalid syntax in string " + t.val);
        return std::make_unique<StringNode>(t.val, std::move(s), t.line, t.col);
      }
      default: return nullptr;
    }
  }

  NodePtr number(const Tok& t) {
    auto n = std::make_unique<NumberNode>(t.val, t.line, t.col);
    // 'a' becomes the integer 97 and can serve as the float 97.0 too.
    if (t.type == T::CharConst) {
      char32_t r;
      if (!parseCharLit(t.val, r)) fail("malformed character constant: " + t.val);
      n->isInt = n->isFloat = true;
      n->i = static_cast<int64_t>(r);
      n->f = static_cast<double>(r);
      n->value = Value(n->i);
      return n;
    }
    const std::string& text = t.val;
    if (!text.empty() && text.back() == 'i') fail("complex numbers are not supported: " + quote(text));
    // Must come before the parsers below, which strip underscores without checking their places.
    if (!underscoreOK(text)) fail("illegal number syntax: " + quote(text));
    int64_t iv;
    if (parseIntLit(text, iv)) {
      // An integer can also be used as a float, though f is rounded when the value needs more than
      // 53 bits.
      n->isInt = n->isFloat = true;
      n->i = iv;
      n->f = static_cast<double>(iv);
    } else {
      double f;
      bool looksFloat = text.find_first_of(".eEpP") != std::string::npos;
      bool isHex = text.find_first_of("xX") != std::string::npos;
      // e is a digit in hexadecimal, so only p marks a hex literal as a float.
      if (!looksFloat || (isHex && text.find_first_of("pP") == std::string::npos)) {
        // A number that reads as a float but not as an int is too big for one.
        if (parseFloatLit(text, f)) fail("integer overflow: " + quote(text));
        fail("illegal number syntax: " + quote(text));
      }
      if (!parseFloatLit(text, f)) fail("illegal number syntax: " + quote(text));
      n->isFloat = true;
      n->f = f;
      // The bound lies just below 2^63, so the cast to int64_t is defined. 1e3 passes and gets i =
      // 1000; 1.5 does not survive the round trip and stays a float only.
      if (std::fabs(f) < 9.2e18 && static_cast<double>(static_cast<int64_t>(f)) == f) {
        n->isInt = true;
        n->i = static_cast<int64_t>(f);
      }
    }
    // The way the number is written decides the default value: 1e3 gives the float 1000 although
    // isInt is set, while 0x1e5 contains an e but gives the integer 485.
    bool floatForm =
        text.find_first_of(".eEpP") != std::string::npos &&
        !(text.find_first_of("xX") != std::string::npos && text.find_first_of("pP") == std::string::npos);
    n->value = floatForm || !n->isInt ? Value(n->f) : Value(n->i);
    return n;
  }
};

}  // namespace

// The tokens own their text, so the source is needed only during this call. Function nodes keep
// pointers into funcs, which must therefore outlive the trees. A lexical error comes as a token
// and is reported only when the parser reaches it, so an earlier syntax error wins.
tw::Result<std::vector<std::unique_ptr<Tree>>> parseTemplate(std::string_view name, std::string_view text,
                                                             const FuncMap& funcs) {
  Parser p(name, lex(text), funcs);
  return p.run();
}

}  // namespace tw::tmpl
