// The template engine: a set of named templates in the page template
// language, executed on Values into a Sink, with contextual HTML escaping.
//
// Building values (value.h):
//   Value data = Value::record({{"Title", "Disc"}, {"Items", Value::list({...})}});
//
// Functions: a table fixed before parsing. func() wraps a typed callable and
// checks the count and types of the arguments at each call:
//   FuncMap funcs{{"add1", func([](int64_t i) { return i + 1; })},
//                 {"upper", func([](std::string_view s) { return upper(s); })}};
//
// Parsing and executing:
//   auto set = std::make_unique<Set>(std::move(funcs));
//   if (auto r = set->loadGlob("templates", "*.html"); !r) fail(r.error());
//   StringSink out;
//   if (auto r = set->execute(out, "index.html", data); !r) ...;   // out.str
//
// The language: text and {{actions}}; {{/* comments */}}; "{{- " and " -}}"
// trim the white space next to them; pipelines `a | b`, (sub pipelines),
// fields .A.B, $x.A, map keys as fields (a missing key is nil, printed as
// "<no value>"); on times .Format "2006-01-02" (the reference layout, in the
// time's own offset), .Unix, .UnixMilli, .Year, .YearDay, .Day, .Hour,
// .Minute, .Second, .Nanosecond, .IsZero, .UTC, .String; variables $ (the
// data), $x := ..., $x = ..., scoped to their block; if / else if / else,
// range over lists, maps (in key order) and integers (with else, $i, $e :=,
// break, continue), with /
// else with; define, template, block sharing one namespace per set; string,
// raw string, character, integer (any base, _ separators), float, bool and
// nil literals; built-ins and or not len index slice print printf println
// eq ne lt le gt ge html js urlquery.
//
// Functions resolve in this order: the escaper's "_esc..." functions (not
// callable from user templates), the built-ins, then the set's table.
//
// Errors name the file and line: parse errors
//   template: index.html:3: function "nope" not defined
// and execution errors (file:line:column, the template being executed)
//   template: index.html:3:12: executing "row" at <.Missing>: can't evaluate field Missing in type record
// Execution writes as it goes: on an error the output written so far stays.
// Nothing a template does can crash or hang the process: parser nesting,
// {{template}} depth (1000) and the execution stack are bounded, and every
// loop runs over finite data.
//
// Escaping (escape=true): a page is prepared on its first execution, once,
// under the set's lock, on a private copy of all trees, which are escaped
// and then compiled (program.h); the prepared page or its failure is kept
// and reused, so a page that cannot be escaped fails the same way every
// time. Prepared pages run without locking, concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "tmpl/node.h"
#include "tmpl/value.h"

namespace tw::tmpl {

// Where execution writes. A failing write ends the execution with that error.
struct Sink {
  virtual ~Sink() = default;
  virtual tw::Result<void> write(std::string_view s) = 0;
};

struct StringSink final : Sink {
  std::string str;
  tw::Result<void> write(std::string_view s) override {
    str.append(s);
    return {};
  }
};

// ---- typed functions --------------------------------------------------------

namespace detail {

tw::Error wrongType(const char* want, const Value& got);
tw::Error wrongCount(size_t want, size_t got);

template <class T>
struct Arg;  // how a parameter of type T is taken from a Value
template <>
struct Arg<int64_t> {
  static constexpr const char* name = "int64";
  static bool ok(const Value& v) { return v.kind() == Kind::Int; }
  static int64_t get(const Value& v) { return v.asInt(); }
};
template <>
struct Arg<int> {
  static constexpr const char* name = "int";
  static bool ok(const Value& v) { return v.kind() == Kind::Int; }
  static int get(const Value& v) { return static_cast<int>(v.asInt()); }
};
template <>
struct Arg<double> {
  static constexpr const char* name = "float64";
  static bool ok(const Value& v) { return v.kind() == Kind::Double || v.kind() == Kind::Int; }
  static double get(const Value& v) {
    return v.kind() == Kind::Int ? static_cast<double>(v.asInt()) : v.asDouble();
  }
};
template <>
struct Arg<bool> {
  static constexpr const char* name = "bool";
  static bool ok(const Value& v) { return v.kind() == Kind::Bool; }
  static bool get(const Value& v) { return v.asBool(); }
};
template <>
struct Arg<std::string_view> {
  static constexpr const char* name = "string";
  static bool ok(const Value& v) { return v.kind() == Kind::String; }
  static std::string_view get(const Value& v) { return v.asString(); }
};
template <>
struct Arg<std::string> {
  static constexpr const char* name = "string";
  static bool ok(const Value& v) { return v.kind() == Kind::String; }
  static std::string get(const Value& v) { return std::string(v.asString()); }
};
template <>
struct Arg<tw::Time> {
  static constexpr const char* name = "time.Time";
  static bool ok(const Value& v) { return v.kind() == Kind::Time; }
  static tw::Time get(const Value& v) { return v.asTime(); }
};
template <>
struct Arg<Value> {
  static constexpr const char* name = "any";
  static bool ok(const Value&) { return true; }
  static const Value& get(const Value& v) { return v; }
};

template <class R>
tw::Result<Value> wrapResult(R&& r) {
  using D = std::decay_t<R>;
  if constexpr (std::is_same_v<D, tw::Result<Value>>) {
    return std::forward<R>(r);
  } else if constexpr (requires {
                         r.ok();
                         r.error();
                         *r;
                       }) {
    if (!r) return r.error();
    return toValue(*r);
  } else {
    return toValue(std::forward<R>(r));
  }
}

template <class F>
struct Sig : Sig<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Sig<R (C::*)(A...) const> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct Sig<R (C::*)(A...)> : Sig<R (C::*)(A...) const> {};
template <class R, class... A>
struct Sig<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class R, class... A>
struct Sig<R(A...)> : Sig<R (*)(A...)> {};

template <class Args, class F, size_t... I>
tw::Result<Value> call(F& f, std::span<const Value> args, std::index_sequence<I...>) {
  constexpr size_t n = sizeof...(I);
  if (args.size() != n) return wrongCount(n, args.size());
  tw::Error err;
  bool ok = true;
  (
      [&] {
        using T = std::tuple_element_t<I, Args>;
        if (ok && !Arg<T>::ok(args[I])) {
          ok = false;
          err = wrongType(Arg<T>::name, args[I]);
        }
      }(),
      ...);
  if (!ok) return err;
  return wrapResult(f(Arg<std::tuple_element_t<I, Args>>::get(args[I])...));
}

}  // namespace detail

// Wraps a callable whose parameters are among int64_t, int, double, bool,
// std::string_view, std::string, tw::Time and Value (by value or const&), and
// whose result has a toValue overload or is a tw::Result of such a type.
template <class F>
Func func(F&& f) {
  using S = detail::Sig<std::remove_pointer_t<std::decay_t<F>>>;
  using Args = typename S::Args;
  return
      [fn = std::decay_t<F>(std::forward<F>(f))](std::span<const Value> args) mutable -> tw::Result<Value> {
        return detail::call<Args>(fn, args, std::make_index_sequence<std::tuple_size_v<Args>>{});
      };
}

// ---- text forms ---------------------------------------------------------------

// The second form of a one-argument function whose result is text: it
// appends that text to `out` instead of making a Value of it. Prepared pages
// call it where the result is printed or handed on as text; wherever the
// argument is not of the parameter's type they call the function itself,
// which reports the error.
class TextFunc {
 public:
  TextFunc() = default;
  // From f(std::string& out, P arg), with P std::string_view or int64_t.
  template <class F>
  static TextFunc of(F f);
  // False, appending nothing, when `arg` is not of the parameter's type.
  bool call(std::string& out, const Value& arg) const { return fn_(out, &arg, {}); }
  // The same with a text argument.
  bool callText(std::string& out, std::string_view arg) const { return fn_(out, nullptr, arg); }
  // Marks the results as URL text that URL normalizing leaves as it is
  // (nothing but %XX escapes and bytes a URL path keeps: ASCII letters and
  // digits and "-._~!#$&*+,/:;=?@[]"), so that a page printing one in a
  // URL skips that pass.
  TextFunc& givesNormalUrl() {
    normalUrl_ = true;
    return *this;
  }
  bool normalUrl() const { return normalUrl_; }

 private:
  std::function<bool(std::string&, const Value*, std::string_view)> fn_;
  bool normalUrl_ = false;
};

// Text forms by the name of the function in the set's table they belong to.
using TextFuncMap = std::vector<std::pair<std::string, TextFunc>>;

template <class F>
TextFunc TextFunc::of(F f) {
  using P = std::tuple_element_t<1, typename detail::Sig<std::remove_pointer_t<F>>::Args>;
  TextFunc t;
  if constexpr (std::is_same_v<P, std::string_view>) {
    t.fn_ = [f](std::string& out, const Value* v, std::string_view s) {
      if (v && v->kind() != Kind::String) return false;
      f(out, v ? v->asString() : s);
      return true;
    };
  } else {
    static_assert(std::is_same_v<P, int64_t>, "a text form takes std::string_view or int64_t");
    t.fn_ = [f](std::string& out, const Value* v, std::string_view) {
      if (!v || v->kind() != Kind::Int) return false;
      f(out, v->asInt());
      return true;
    };
  }
  return t;
}

// ---- the set ------------------------------------------------------------------

// Between threads: parse() and loadGlob() run on one thread before any
// execute(); from then on the set is only read, and execute() may run on
// any number of threads at once.
class Set {
 public:
  // `funcs` is fixed for the set's life: a template calling a name that is
  // neither built in nor in it fails to parse. With `escape` every page is
  // prepared for contextual HTML escaping on its first execution; without it
  // the set behaves as plain text templates. `textForms` gives functions of
  // `funcs` a form that prepared pages call to print their results. Prepared
  // pages are compiled unless `compile` is false, when they run by walking
  // their trees: the same output and errors, at a higher cost (for
  // comparing the two).
  explicit Set(FuncMap funcs, bool escape = true, TextFuncMap textForms = {}, bool compile = true);
  ~Set();
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // Parses one file: its top level becomes the template `fileName`, each
  // {{define}}/{{block}} a template of its own name in the same namespace.
  // A later non-empty definition replaces an earlier one. Call before any
  // execute(); on failure the set is unchanged.
  tw::Result<void> parse(std::string_view fileName, std::string_view text);

  // Parses every entry of `dir` whose name matches `pattern` (the syntax of
  // shell globs: * ? [a-z] [^a] \x; letter case counts; leading dots match;
  // entries of every kind), in byte order of their names, each read whole
  // and named by its entry name. Fails when nothing matches, when an entry
  // cannot be read (the system's error for its path) or cannot be parsed.
  tw::Result<void> loadGlob(const std::string& dir, std::string_view pattern);

  // Runs template `name` on `data` into `out`. Thread-safe: pages are
  // prepared once under the set's lock, then run without it.
  tw::Result<void> execute(Sink& out, std::string_view name, const Value& data) const;

  // Whether a template of that name exists.
  bool has(std::string_view name) const;

 private:
  struct Prepared;
  // One per template name, made while parsing: the page once prepared,
  // published for readers that take no lock.
  struct PageSlot {
    std::atomic<const Prepared*> page{nullptr};
    std::unique_ptr<const Prepared> owned;  // written once, under mu_
  };
  void addPageSlots();
  FuncMap funcs_;
  TextFuncMap textForms_;
  bool escape_;
  bool compile_;
  TreeMap trees_;
  mutable std::mutex mu_;  // held while a page is prepared
  mutable std::map<std::string, PageSlot, std::less<>> pages_;
};

// Formats a time by the reference layout "Mon Jan 2 15:04:05 MST 2006"
// (zone names print as the numeric offset, e.g. "-0500").
std::string formatTime(const tw::Time& t, std::string_view layout);
void appendTime(std::string& out, const tw::Time& t, std::string_view layout);

// printf over Values, for the verbs %v %s %d %q %x %X %c %f %F %e
// %E %g %G %t %o %b %U %% with flags - + # 0 space, width and precision.
std::string sprintf(std::string_view format, std::span<const Value> args);

}  // namespace tw::tmpl
