// quorel_ts_libs.deps.mirk.ml.causal_modeling.algorithms.skeleton_search -
// `mmpcBase`, the two-phase search of the candidate parents of each variable of
// a multivariate series: phase 1 grows a candidate list per target with
// conditional-independence tests, phase 2 prunes it.  The tests come from a
// tester object the caller supplies; the estimator only orders and combines them.
//
// Design notes:
// - The tests are the cost: the loops between them (subsets, running minima,
//   comparisons) are C++, and each test is one vectorcall of the tester's
//   `run_test`.  Subsets come from kernels::Combinations in the order
//   itertools.combinations gives them.
// - `_pval`, `_assoc`, `_minassoc` and `_maxpval` stay overridable: a phase
//   looks each up on the instance once per call, and where a subclass (or the
//   instance) replaced one, every call goes through the replacement, as it would
//   in Python.  Only our own bodies are called directly.
// - A phase reads the tester and `verbosity` once when it starts; phase 1 reads
//   the running minima, the node added last and `K` once per pass.
// - Numbers are compared as doubles when both are floats (or numpy float64, or
//   small ints), else with the interpreter's operators; arithmetic on anything
//   but two floats goes through the interpreter, so result types stay Python's.
#include "kernels/combinations.hpp"
#include "pykit/imports.hpp"
#include "pykit/ops.hpp"

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using pykit::truthy;

const char *MODULE_DOC = "\nMMPC algorithm utility routines\n";

const char *CLASS_DOC = R"(
    Two-step causal discovery for large time-series data sets.

    The search first detects the possible causes (candidate parents) of each
    selected variable with conditional-independence tests, then prunes the false
    positives among them.  A test CI(X;Y|Z) gives the p-value for X at t-1 being
    independent of Y at t given Z and Y at t-1.

    Phase 1 (`run_phase1`) grows, for each target, a list of candidate parents:
    in every pass it adds the variable whose minimum association with the target,
    over conditioning subsets of the list, is largest.  An association is
    phase1_alpha minus the p-value when the p-value is below phase1_alpha, else 0,
    so phase1_alpha acts as a regularisation threshold rather than as a
    significance level.  Phase 2 (`run_phase2`) gives each candidate the largest
    p-value over the subsets of the other candidates and drops those at 1.
    Every test looks `tau_max` steps back.

    The conditional-independence tester is an object with:
        set_data(dataset)              takes the T x N array once;
        measure                        names the test;
        run_test(X, Y, Z, tau_max)     returns the p-value of CI(X;Y|Z);
        set_params(**params)           takes the settings routed to it.
    A test that raises counts as p-value 1.0.

    Parameters
    ----------
    dataset : array of shape (T, N)
        T time points (rows) of N variables (columns).
    cond_ind_test : object
        The conditional-independence tester.
    selected_variables : list of int, default None
        The variables whose parents are searched; None for all variables.
    verbosity : int, default 0
        0 prints nothing but failed tests, 1 banners and summaries, 2 also one
        line per test.

    Attributes
    ----------
    N : int
        Number of variables.
    T : int
        Number of time points.
    pvalues_of_edges : dict
        {child: {parent: pval}} for each selected variable, after phase 2.

    Examples
    --------
    >>> search = mmpcBase(data, cond_ind_test=tester, verbosity=1)
    >>> search.fit(data).predict()
    ##########################
    # Starting phase 1 of MMPC
    ##########################
    ...
    ## Variable 1
    #candidate parents of variable X1 after Phase 1:
    variable: 0 minassoc=0.199000
    ...
    ## Variable $X^1$
    p-value of no edge between X^0 --> X^1 : 0.001000
    ...
    {0: {}, 1: {0: 0.001}, 2: {1: 0.0004}}
    )";

const char *BANNER = "##########################";

// Module globals, constants and attribute names used by the method bodies. Members are initialised
// in declaration order, so `np` has to stay above `float64` and `np_integer`, which read it at
// once; numpy must therefore be in the module before a Refs is made.
struct Refs : pykit::Names {
    using Names::Names;
    pykit::Global np = global("np"), print = global("print");
    py::object float64 = np.get().attr("float64"), np_integer = np.get().attr("integer");
    // `zero` and `first` are also compared by identity in as_double, as the interpreter keeps a
    // single object for each small int.
    py::object one = py::float_(1.0), zero_f = py::float_(0.0), zero = py::int_(0), first = py::int_(1);
    py::str cond_ind_test = name("cond_ind_test"), run_test = name("run_test"), verbosity = name("verbosity"),
            K = name("K"), minassocs_ = name("_minassocs"), last_node_added = name("last_node_added"),
            pval_ = name("_pval"), assoc_ = name("_assoc"), minassoc_ = name("_minassoc"),
            maxpval_ = name("_maxpval"), phase1_single_ = name("_run_phase1_single"),
            phase2_single_ = name("_run_phase2_single"), pop = name("pop"), append = name("append");
    // The per-test lines at verbosity 2: `link` reports an association in phase 1, `no_link` a
    // p-value in phase 2 and, at verbosity 1, an early stop of maxpval.
    py::str link = py::str("\t\t link X{} --> X{} , S: {}, assoc: {}"),
            no_link = py::str("\t\t no link X{} --> X{} , S: {}, pval: {}");
    pykit::OwnMethods own;  // our own bodies of the overridable methods, taken once the class exists
};

// ---- numbers -------------------------------------------------------------------
bool as_double(const Refs &r, PyObject *o, double &v) {
    // Exact types only: a float subclass may define its own comparison and must go to the
    // interpreter. numpy's float64 is the exception; it derives from Python's float, so the same
    // macro reads its value.
    if (PyFloat_CheckExact(o) || Py_TYPE(o) == reinterpret_cast<PyTypeObject *>(r.float64.ptr())) {
        v = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (o == r.zero.ptr() || o == r.first.ptr()) {  // the interpreter's cached 0 and 1
        v = o == r.zero.ptr() ? 0.0 : 1.0;
        return true;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
        // Within 2**53 each int has an exact double. Beyond it 2**53 + 1 would round to 2**53 and
        // compare equal to it, so larger ints are left to the interpreter.
        if (!overflow && x < (1LL << 53) && x > -(1LL << 53)) {
            v = static_cast<double>(x);
            return true;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return false;
}

// An int (or numpy integer) that fits a C long.
bool as_long(const Refs &r, py::handle o, long &v) {
    // A bool is neither an exact int nor a numpy integer, so it gives false, as does an int too
    // large for a C long; the caller then compares with the interpreter's operator.
    if (!PyLong_CheckExact(o.ptr()) && !pykit::is_instance(o, r.np_integer)) return false;
    py::int_ index = py::reinterpret_steal<py::int_>(PyNumber_Index(o.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    v = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
    // -1 is both a valid value and the error mark, hence the check for a pending exception.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0;
}

// a <op> b as the interpreter's operator gives it (no identity shortcut).
bool compare(const Refs &r, py::handle a, py::handle b, int op) {
    double x, y;
    // With a nan, C gives false for <, > and == and true for !=, just as Python does, so the short
    // cut changes no result. Operators outside the switch fall through to the interpreter.
    if (as_double(r, a.ptr(), x) && as_double(r, b.ptr(), y)) {
        switch (op) {
            case Py_LT: return x < y;
            case Py_GT: return x > y;
            case Py_EQ: return x == y;
            case Py_NE: return x != y;
            default: break;
        }
    }
    return truthy(pykit::compare(a, b, op));
}

// Goes through int() first, so a node given as 3.0 or as a numpy integer is printed as a plain 3.
py::str as_int(py::handle v) { return py::str(py::int_(py::reinterpret_borrow<py::object>(v))); }
py::str fixed(py::handle v) {  // format(v, "f")
    PyObject *s = PyObject_Format(v.ptr(), py::str("f").ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// d[k] and d[k] = v, straight to the dict when d is one.
py::object get_item(py::handle d, py::handle k) {
    // Only an exact dict takes the short way; a subclass may override `__getitem__` or define
    // `__missing__`, which PyObject_GetItem honours. The dict lookup returns a borrowed reference,
    // so it is turned into an owned one.
    if (PyDict_CheckExact(d.ptr())) {
        if (PyObject *v = PyDict_GetItemWithError(d.ptr(), k.ptr())) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject *v = PyObject_GetItem(d.ptr(), k.ptr());  // the missing key's KeyError, as d[k] raises it
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}
void set_item(py::handle d, py::handle k, py::handle v) {
    int rc = PyDict_CheckExact(d.ptr()) ? PyDict_SetItem(d.ptr(), k.ptr(), v.ptr())
                                        : PyObject_SetItem(d.ptr(), k.ptr(), v.ptr());
    if (rc < 0) throw py::error_already_set();
}

// ---- one phase's view of the estimator ----------------------------------------------
struct Ctx {
    // Keeps a reference to the Refs, not a copy, so a Ctx must not outlive the method call it was
    // made for.
    Ctx(const Refs &refs, py::object estimator) : r(refs), self(std::move(estimator)) {}
    const Refs &r;
    py::object self, tester;
    bool v1 = false, v2 = false;  // verbosity above 0, above 1
    // The replacements of the four overridable methods. An empty object means ours is in force,
    // and the functions below then run their own body.
    py::object pval_m, assoc_m, minassoc_m, maxpval_m;
    // phase 1
    py::object minassocs, last, K;
};

Ctx context(const Refs &r, py::object self) {
    Ctx c(r, self);
    c.tester = self.attr(r.cond_ind_test);
    py::object v = self.attr(r.verbosity);
    // Verbosity is turned into two flags here, so a tester or an override that changes it during a
    // phase does not alter what that phase prints, apart from the flag run_phase1 and run_phase2
    // read for themselves.
    c.v1 = compare(r, v, r.zero, Py_GT);
    c.v2 = compare(r, v, r.first, Py_GT);
    c.pval_m = r.own.replaced(self, r.pval_);
    c.assoc_m = r.own.replaced(self, r.assoc_);
    c.minassoc_m = r.own.replaced(self, r.minassoc_);
    c.maxpval_m = r.own.replaced(self, r.maxpval_);
    return c;
}

// The phase-1 state our `_minassoc` reads: the running minima, the node added
// last and, for a non-empty candidate list, K.
void read_phase1_state(Ctx &c, bool with_K) {
    c.minassocs = c.self.attr(c.r.minassocs_);
    c.last = c.self.attr(c.r.last_node_added);
    // K stays null on a pass with an empty candidate list; minassoc returns before using it there.
    if (with_K) c.K = c.self.attr(c.r.K);
}

// A range() bound as a C long: the interpreter's TypeError for what has no
// __index__; `overflow` tells a bound past a C long (-1 below, 1 above).
long range_bound(py::handle value, int &overflow) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    overflow = 0;
    // On overflow this gives -1 without an exception, so a caller has to look at `overflow` before
    // it trusts the value.
    const long v = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The subset sizes' bound (excluded): L - K - 1 when that is above -1, else -1,
// with the interpreter's arithmetic for any K but a small int, and checked as
// range() checks its stop.
long size_floor(const Refs &r, long L, py::handle K) {
    if (PyLong_CheckExact(K.ptr())) {
        int overflow = 0;
        const long k = PyLong_AsLongAndOverflow(K.ptr(), &overflow);
        if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
        // The limits on k keep L - k - 1 far from overflow. With L = 4 and K = 2 the bound is 1,
        // so sizes 4, 3 and 2 are tried; with L = 2 it is -1, giving 2, 1 and 0. A negative K puts
        // the bound at L or above, so no size is tried.
        if (!overflow && k > -(1L << 40) && k < (1L << 40)) return L - k - 1 > -1 ? L - k - 1 : -1;
    }
    // A float K fails only when its bound is needed: 2.0 passes at L = 2, where the bound is -1.0,
    // but at L = 3 it is 0.0 and range_bound raises TypeError.
    py::object lower = py::int_(L) - py::reinterpret_borrow<py::object>(K) - r.first;
    if (!compare(r, lower, py::int_(-1), Py_GT)) return -1;
    int overflow = 0;
    const long bound = range_bound(lower, overflow);
    return overflow ? LONG_MAX : bound;  // past L: no size at all
}

// The subset of `items` at the positions `at`, as a new list or tuple.
py::list list_of(const py::tuple &items, const std::vector<size_t> &at) {
    // The list starts with empty slots, and PyList_SET_ITEM takes over the reference it is given,
    // hence Py_NewRef. Each call builds a new list, so a tester that changes its conditioning set
    // leaves `items` and the printed subset alone.
    py::list out(at.size());
    for (size_t i = 0; i < at.size(); ++i)
        PyList_SET_ITEM(out.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(items.ptr(), at[i])));
    return out;
}
// Same as list_of, but for the tuples phase 2 hands to the tester.
py::tuple tuple_of(const py::tuple &items, const std::vector<size_t> &at) {
    py::tuple out(at.size());
    for (size_t i = 0; i < at.size(); ++i)
        PyTuple_SET_ITEM(out.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(items.ptr(), at[i])));
    return out;
}
py::tuple items_of(py::handle seq) {  // what combinations() works on: a snapshot of seq
    PyObject *t = PySequence_Tuple(seq.ptr());
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(t);
}

// ---- the tests -------------------------------------------------------------------------
// run_test(parent, target, cond, tau_max); a test that raises counts as 1.0.
py::object pval(const Ctx &c, py::handle parent, py::handle target, py::handle cond, py::handle tau) {
    // A replacement is called outside the error handling below: what it raises reaches the caller
    // and is not counted as 1.0.
    if (c.pval_m) return c.pval_m(parent, target, cond, tau);
    // The tester itself is the first argument of the method vectorcall, so the count of 5 covers
    // it and the four real arguments.
    PyObject *args[5] = {c.tester.ptr(), parent.ptr(), target.ptr(), cond.ptr(), tau.ptr()};
    PyObject *res = PyObject_VectorcallMethod(c.r.run_test.ptr(), args, 5, nullptr);
    if (res) return py::reinterpret_steal<py::object>(res);
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they still end the search
    // instead of being counted as a failed test.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    // Constructing `e` takes the pending exception from the interpreter and clears it, which must
    // happen before print is called. The message appears at any verbosity.
    py::error_already_set e;
    c.r.print(py::str("exception found: {}. skipping test.").format(e.value()));
    // For an alpha up to 1 this means association 0 in phase 1, so one failed test rules the
    // variable out for this target; in phase 2 it brings the maximum to 1, which drops the
    // candidate.
    return py::float_(1.0);
}

// alpha - min(alpha, p), the smaller taken as `alpha if alpha < p else p`.
py::object assoc(const Ctx &c, py::handle parent, py::handle target, py::handle cond, py::handle alpha,
                 py::handle tau) {
    if (c.assoc_m) return c.assoc_m(parent, target, cond, alpha, tau);
    py::object p = pval(c, parent, target, cond, tau);
    // With alpha 0.2, p = 0.001 gives 0.199 and p = 0.5 gives 0. A nan p-value gives nan, which no
    // later < or > comparison accepts, so it neither lowers a minimum nor gets a variable chosen.
    if (PyFloat_CheckExact(alpha.ptr()) && PyFloat_CheckExact(p.ptr())) {
        double a = PyFloat_AS_DOUBLE(alpha.ptr()), pv = PyFloat_AS_DOUBLE(p.ptr());
        return py::float_(a - (a < pv ? a : pv));
    }
    // Any other number type, numpy's float64 included, is subtracted by the interpreter, so the
    // result keeps the type Python would give it.
    py::handle m = compare(c.r, alpha, p, Py_LT) ? alpha : py::handle(p);
    PyObject *d = PyNumber_Subtract(alpha.ptr(), m.ptr());
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(d);
}

// The minimum association of var over the subsets of loc that hold the node added
// last, sizes L down to L - K; starts from var's running minimum.
py::object minassoc(const Ctx &c, py::handle var, py::handle target, py::handle loc, py::handle alpha,
                    py::handle tau) {
    if (c.minassoc_m) return c.minassoc_m(var, target, loc, alpha, tau);
    const Refs &r = c.r;
    long L = static_cast<long>(py::len(loc));
    // First pass of a target: the single unconditional test. Neither the running minima nor K is
    // touched, so this branch works before read_phase1_state has filled them.
    if (L == 0) {
        py::object a = assoc(c, var, target, py::list(), alpha, tau);
        if (c.v2) r.print(r.link.format(var, target, py::list(), a));
        return a;
    }
    // Holds the minimum over all subsets tested in earlier passes; phase1_single writes it back
    // after each call. A var missing from the minima raises KeyError.
    py::object running = get_item(c.minassocs, var);
    py::object m = compare(r, running, alpha, Py_LT) ? running : py::reinterpret_borrow<py::object>(alpha);
    const long lower = size_floor(r, L, c.K);
    py::tuple items;               // what the subsets are drawn from, once one is needed
    std::vector<char> holds_last;  // per position: is it the node added last (`in`'s test)
    bool drawn = false;
    for (long s = L; s > lower; --s) {
        // Checked between sizes only: when a test brings m to 0, the remaining subsets of that
        // size are still tested.
        if (compare(r, m, r.zero, Py_EQ)) return m;  // a minimum at 0 stays 0: no test
        // The snapshot is put off until here so that a variable already at 0 costs no more than
        // the comparison above.
        if (!drawn) {
            drawn = true;
            items = items_of(loc);
            holds_last.resize(items.size());
            for (size_t i = 0; i < items.size(); ++i) {
                PyObject *item = PyTuple_GET_ITEM(items.ptr(), i);
                holds_last[i] = pykit::same_or_equal(item, c.last);
            }
        }
        for (kernels::Combinations comb(items.size(), static_cast<size_t>(s)); !comb.done(); comb.next()) {
            bool member = false;
            for (size_t at : comb.positions()) member = member || holds_last[at];
            // Subsets without the newest node were covered in earlier passes, and their minimum is
            // in `running`. For candidates [0, 2, 3] with 3 added last and K = 2, sizes 3 to 1
            // have seven subsets, but only (0, 2, 3), (0, 3), (2, 3) and (3) are tested. The empty
            // subset never holds the node, so size 0 adds no test.
            if (!member) continue;
            py::object a = assoc(c, var, target, list_of(items, comb.positions()), alpha, tau);
            if (c.v2) r.print(r.link.format(var, target, list_of(items, comb.positions()), a));
            if (compare(r, a, m, Py_LT)) m = a;
        }
    }
    return m;
}

// The largest p-value of parent over the subsets of the other candidates, largest
// subsets first; stops between sizes once it reaches 1.
py::object maxpval(const Ctx &c, py::handle parent, py::handle target, py::handle cpc, py::handle tau) {
    if (c.maxpval_m) return c.maxpval_m(parent, target, cpc, tau);
    const Refs &r = c.r;
    // Taken before any test runs, so a tester or override that changes the candidate list cannot
    // disturb the enumeration.
    py::tuple items = items_of(cpc);
    if (items.empty()) {
        py::object p = pval(c, parent, target, py::list(), tau);
        if (c.v2) r.print(r.no_link.format(parent, target, py::list(), p));
        return p;
    }
    py::object mx = r.zero_f;
    size_t L = items.size();
    // Unlike phase 1 there is no limit by K: three other candidates mean up to 1 + 3 + 3 + 1 = 8
    // tests, and the number doubles with each further one. The stop at 1 is what cuts this short.
    for (long i = static_cast<long>(L); i >= 0; --i) {
        if (compare(r, mx, r.one, Py_EQ)) {  // never before the first size
            if (c.v1) {
                std::vector<size_t> last;  // the last subset of size i + 1: its last i + 1 positions
                // i is already the next size here. With L = 3 and i = 1, the size just finished is
                // 2 and its last subset has positions 1 and 2.
                for (size_t at = L - (i + 1); at < L; ++at) last.push_back(at);
                r.print(r.no_link.format(parent, target, list_of(items, last), mx));
            }
            return mx;
        }
        for (kernels::Combinations comb(items.size(), static_cast<size_t>(i)); !comb.done(); comb.next()) {
            // The tester gets a tuple here and a list in phase 1, so `run_test` has to accept
            // both; the empty set is a list in both phases.
            py::object cond = i == 0 ? py::object(py::list()) : py::object(tuple_of(items, comb.positions()));
            py::object p = pval(c, parent, target, cond, tau);
            if (c.v2) r.print(r.no_link.format(parent, target, list_of(items, comb.positions()), p));
            if (compare(r, p, mx, Py_GT)) mx = p;
        }
    }
    return mx;
}

// ---- method bodies ------------------------------------------------------------------------
void init(const Refs &r, py::object self, py::object dataset, py::object cond_ind_test, py::object phase1_alpha,
          py::object K, py::object tau_max, py::object subsample, py::object selected_variables,
          py::object selected_parents, py::object ground_truth, py::object verbosity, py::object seed) {
    // Each argument is stored unchanged under its own name, which is where scikit-learn's
    // get_params looks for it.
    self.attr("dataset") = dataset;
    self.attr("cond_ind_test") = cond_ind_test;
    self.attr("phase1_alpha") = phase1_alpha;
    self.attr("K") = K;
    self.attr("tau_max") = tau_max;
    self.attr("subsample") = subsample;
    self.attr("selected_variables") = selected_variables;
    self.attr("selected_parents") = selected_parents;
    self.attr("ground_truth") = ground_truth;
    self.attr("verbosity") = verbosity;
    self.attr("seed") = seed;
    // None marks an estimator without results; predict tests for it.
    self.attr("pvalues_of_edges") = py::none();
    // Has to come last: `_set_data` reads the tester, selected_variables, tau_max, subsample and
    // seed from the instance. A tester is thus needed from construction on.
    self.attr("_set_data")(dataset);
}

void set_data(const Refs &r, py::object self, py::object dataset) {
    self.attr("cond_ind_test").attr("set_data")(dataset);
    auto [T, N] = pykit::unpack2(dataset.attr("shape"));
    self.attr("T") = T;
    self.attr("N") = N;
    py::object np = r.np.get(), selected = self.attr("selected_variables");
    if (selected.is_none()) {
        // The default is written back to the attribute, so both phases can iterate over it. A
        // later call of this method finds it set and keeps it, checking it against the new N.
        self.attr("selected_variables") = np.attr("arange")(N, py::arg("dtype") = pykit::builtin("int"));
    } else {
        py::object v = np.attr("array")(selected);
        // Negative indexes are refused too, although numpy would accept them as counting from the
        // end. The check works on an array copy; the attribute keeps the caller's object.
        if (truthy(pykit::compare(v, r.zero, Py_LT).attr("any")()) ||
            truthy(pykit::compare(v, N, Py_GE).attr("any")()))
            pykit::raise(PyExc_ValueError, "selected_variables must be within 0..N-1");
    }
    // This seeds numpy's global generator, so the shuffle below repeats for the same seed, and the
    // draws of other code using that generator restart as well.
    np.attr("random").attr("seed")(self.attr("seed"));
    py::object idx = np.attr("arange")(T - py::int_(2) * self.attr("tau_max"));
    np.attr("random").attr("shuffle")(idx);
    py::object count = py::int_(py::len(idx)) * py::object(self.attr("subsample"));
    // int() truncates. With T = 100, tau_max = 1 and subsample 0.5 there are 98 shuffled
    // positions, of which the first 49 are kept.
    py::object keep = py::int_(count);
    self.attr("dataframe_idx") = idx[pykit::slice(py::none(), keep)];
}

py::object set_params(const Refs &r, py::object self, py::kwargs kwargs) {
    py::dict tester_params;
    py::object valid = self.attr("get_params")(py::arg("deep") = true);
    py::str routed("cond_ind_test__");
    for (auto kv : kwargs) {
        py::str key = py::reinterpret_borrow<py::str>(kv.first);
        if (pykit::contains(key, routed)) {
            // `cond_ind_test__alpha` reaches the tester as `alpha`. Its name is not checked here;
            // that is left to the tester.
            tester_params[key.attr("split")(routed)[py::int_(1)]] = kv.second;
            continue;
        }
        // Only the part after the last double underscore counts, so a plain `K` stays `K` and
        // `a__K` sets K as well.
        py::object name = key.attr("split")("__")[py::int_(-1)];
        if (!pykit::contains(valid, name))
            pykit::raise_with(PyExc_ValueError,
                              py::str("Invalid parameter {} for estimator {}. Check the list of available "
                                      "parameters with `estimator.get_params().keys()`.")
                                  .format(name, py::str(self)));
        // Parameters are applied in the order given, so those ahead of an invalid name stay set
        // when it raises.
        py::setattr(self, name, kv.second);
    }
    // Comes after the loop, so a tester replaced in the same call gets the routed settings. It is
    // called even when there are none, so the tester must have `set_params` in any case.
    self.attr("cond_ind_test").attr("set_params")(**tester_params);
    return self;
}

py::object pval_method(const Refs &r, py::object self, py::object parent, py::object target, py::object cond,
                       py::object tau_max) {
    // Built by hand instead of with context(): only the tester is needed, and `pval_m` stays empty
    // so that our own body runs.
    Ctx c(r, self);
    c.tester = self.attr(r.cond_ind_test);
    return pval(c, parent, target, cond, tau_max);
}

py::object assoc_method(const Refs &r, py::object self, py::object parent, py::object target, py::object cond,
                        py::object alpha, py::object tau_max) {
    Ctx c = context(r, self);
    // Without this, an override that calls super()._assoc would be sent back to itself without
    // end. The `_pval` replacement stays in place, so an overridden `_pval` still takes part.
    c.assoc_m = py::object();  // this body is the one asked for
    return assoc(c, parent, target, cond, alpha, tau_max);
}

py::object minassoc_method(const Refs &r, py::object self, py::object var, py::object target, py::object loc,
                           py::object alpha, py::object tau_max) {
    Ctx c = context(r, self);
    c.minassoc_m = py::object();
    // With an empty list `_minassoc` can be called before any phase 1 has run; with a non-empty
    // one `_minassocs` and `last_node_added` must already be on the instance.
    if (py::len(loc) > 0) read_phase1_state(c, true);
    return minassoc(c, var, target, loc, alpha, tau_max);
}

py::object maxpval_method(const Refs &r, py::object self, py::object parent, py::object target, py::object cpc,
                          py::object tau_max) {
    Ctx c = context(r, self);
    // Cleared for the same reason as in assoc_method: super()._maxpval has to end in our body.
    c.maxpval_m = py::object();
    return maxpval(c, parent, target, cpc, tau_max);
}

// ---- phase 1 -----------------------------------------------------------------------------
// Every variable of range(N) but j, in order.
py::list other_variables(const Refs &r, py::handle N, py::handle j) {
    py::list nodes;
    int overflow = 0;
    const long n = range_bound(N, overflow);
    // An N below the range of a C long leaves n at -1, so the plain loop further down runs zero
    // times, as range() would.
    if (overflow > 0) {  // beyond a C long: the interpreter's own range
        for (py::handle v : pykit::builtin("range")(N))
            if (compare(r, v, j, Py_NE)) nodes.append(v);
        return nodes;
    }
    long jv = 0;
    // A j that is no integer type, such as 1.0, is compared by value instead, so it still leaves
    // out node 1.
    const bool integral = as_long(r, j, jv);  // then `v != j` is a comparison of two C longs
    for (long v = 0; v < n; ++v)
        if (integral ? v != jv : compare(r, py::int_(v), j, Py_NE)) nodes.append(py::int_(v));
    return nodes;
}

// Grows the parent list of target j. The running minima and the last added node live on the
// instance, where `_minassoc` and its overrides find them, so one estimator can work on only one
// target at a time. With alpha 0.2 and first-pass p-values 0.001 for node 0 and 0.15 for node 2,
// node 0 wins with 0.199 against 0.05. If node 2 then has p = 0.4 given [0], its minimum falls to
// 0 and the search ends with [0].
py::dict phase1_single(Ctx &c, py::object j, py::object alpha, py::object tau_max) {
    const Refs &r = c.r;
    py::object self = c.self, parents_given = self.attr("selected_parents");
    // A given selected_parents serves as the node list for every target as it stands; only the
    // default built from N leaves j out.
    py::list nodes =
        parents_given.is_none() ? other_variables(r, self.attr("N"), j) : pykit::new_list(parents_given);
    py::list cpc;
    self.attr(r.last_node_added) = py::none();
    py::dict running;
    // alpha is the largest association a p-value of 0 or more can give, so the first real test can
    // only keep or lower it.
    for (py::handle n : nodes) running[n] = alpha;
    self.attr(r.minassocs_) = running;
    while (true) {
        py::object largest = r.zero, chosen = py::none();
        // Read anew in every pass because the node added last changes at the end of each one.
        read_phase1_state(c, py::len(cpc) > 0);
        for (py::handle x : nodes) {
            if (pykit::contains(cpc, x)) continue;
            py::object a = minassoc(c, x, j, cpc, alpha, tau_max);
            // Stored for every variable, chosen or not, since the next pass tests only subsets
            // with the new node and takes the rest from here.
            set_item(c.minassocs, x, a);
            // `largest` starts at 0 and the comparison is strict, so a variable at 0 is never
            // chosen, and on a tie the one earlier in `nodes` wins.
            if (compare(r, a, largest, Py_GT)) {
                largest = a;
                chosen = py::reinterpret_borrow<py::object>(x);
            }
        }
        bool above = compare(r, largest, r.zero, Py_GT), found = !chosen.is_none();
        // Each further pass adds one node that was not in the list yet, so the loop ends at the
        // latest when the nodes run out.
        if (!(above && found)) break;
        cpc.append(chosen);
        self.attr(r.last_node_added) = chosen;
        if (c.v2) r.print(py::str("Node X") + as_int(chosen) + py::str(" added to candidate parents of X") + as_int(j));
    }
    py::dict out;
    out["parents"] = cpc;
    // Covers every node considered, not just the parents found.
    out["minassocs"] = pykit::new_dict(self.attr(r.minassocs_));
    return out;
}

void print_phase1_header(const Refs &r, py::object self, py::object alpha, py::object tau_max) {
    for (const char *line : {BANNER, "# Starting phase 1 of MMPC", BANNER, "\n\nParameters:"}) r.print(line);
    py::object selected = self.attr("selected_variables");
    // The selection is shown only when it has fewer entries than there are variables.
    if (compare(r, py::int_(py::len(selected)), self.attr("N"), Py_LT))
        r.print(pykit::mod(py::str("selected_variables = %s"), selected));
    r.print(pykit::mod(py::str("independence test = %s"), self.attr("cond_ind_test").attr("measure")) +
            pykit::mod(py::str("\ntau_max = %d"), tau_max) + pykit::mod(py::str("\nphase1_alpha = %s"), alpha));
    r.print("\n");
}

py::dict run_phase1(const Refs &r, py::object self, py::object alpha, py::object tau_max) {
    bool v1 = compare(r, self.attr("verbosity"), r.zero, Py_GT);
    if (v1) print_phase1_header(r, self, alpha, tau_max);
    py::dict cpc, minassocs;
    // Put on the instance while still empty and filled target by target: run_phase2 reads the
    // candidates from here, and overrides can see the targets already finished.
    self.attr("CPC") = cpc;
    py::object selected = self.attr("selected_variables");
    for (py::handle j : selected) minassocs[j] = py::dict();
    self.attr("minassocs") = minassocs;
    // One context serves all targets, so the tester and the replaced methods are looked up once
    // per run.
    Ctx c = context(r, self);
    py::object single = r.own.replaced(self, r.phase1_single_);
    for (py::handle j : selected) {
        if (v1) r.print(pykit::mod(py::str("\n## Variable %s"), j));
        py::object target = py::reinterpret_borrow<py::object>(j);
        // A replacement gets the settings by keyword and must return a mapping with `parents` and
        // `minassocs`, the latter holding an entry for each parent when the summary is printed.
        py::object res = single ? single(j, py::arg("tau_max") = tau_max, py::arg("phase1_alpha") = alpha)
                                : py::object(phase1_single(c, target, alpha, tau_max));
        cpc[j] = res["parents"];
        minassocs[j] = res["minassocs"];
        if (!v1) continue;
        r.print(pykit::mod(py::str("#candidate parents of variable X%d after Phase 1:"), j));
        for (py::handle parent : cpc[j])
            r.print(py::str("variable: ") + as_int(parent) + py::str(" minassoc=") + fixed(minassocs[j][parent]));
        r.print("");
    }
    py::dict out;
    out["parents"] = pykit::new_dict(cpc);
    out["minassocs"] = pykit::new_dict(minassocs);
    return out;
}

py::dict run_phase1_single(const Refs &r, py::object self, py::object j, py::object alpha, py::object tau_max) {
    // No slot needs clearing here: phase1_single never looks up `_run_phase1_single`; only
    // run_phase1 does.
    Ctx c = context(r, self);
    return phase1_single(c, j, alpha, tau_max);
}

// ---- phase 2 -----------------------------------------------------------------------------
py::object pop_first(const Refs &r, py::handle seq) {  // seq.pop(0)
    // An empty list goes to its own pop as well, which raises the usual IndexError.
    if (!PyList_CheckExact(seq.ptr()) || PyList_GET_SIZE(seq.ptr()) == 0) return seq.attr(r.pop)(r.zero);
    // The reference is taken before the slot is deleted; the list may hold the only other one.
    py::object first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq.ptr(), 0));
    if (PyList_SetSlice(seq.ptr(), 0, 1, nullptr) < 0) throw py::error_already_set();
    return first;
}
void append(const Refs &r, py::handle seq, py::handle item) {  // seq.append(item)
    if (!PyList_CheckExact(seq.ptr())) {
        seq.attr(r.append)(item);
    } else if (PyList_Append(seq.ptr(), item.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// Tests each candidate against the others still in the list. It changes `cpc` in place and returns
// that same list, so a caller that needs the original has to pass a copy. From [A, B, C] with B at
// 1 the list goes [B, C, A], [C, A], [A, C]: the survivors end up in their first order, and C was
// tested without B.
py::tuple phase2_single(const Ctx &c, py::object j, py::object cpc, py::object tau_max) {
    const Refs &r = c.r;
    // Taken before the loop, because the list shrinks and is refilled while it runs; n turns look
    // at each candidate exactly once.
    size_t n = py::len(cpc);
    py::dict pvalues;
    for (py::handle cand : cpc) pvalues[cand] = r.zero_f;
    for (size_t count = 0; count < n; ++count) {
        // Removed first, so that what is left in `cpc` is the set of other candidates maxpval
        // draws its subsets from.
        py::object cand = pop_first(r, cpc);
        py::object p = maxpval(c, cand, j, cpc, tau_max);
        set_item(pvalues, cand, p);
        // Only a p-value of exactly 1 drops a candidate; one at 0.97 stays and keeps that value in
        // `pvalues`.
        if (!compare(r, p, r.first, Py_EQ)) {
            append(r, cpc, cand);
        } else if (PyObject_DelItem(pvalues.ptr(), cand.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    return py::make_tuple(cpc, pvalues);
}

py::tuple run_phase2_single(const Refs &r, py::object self, py::object j, py::object cpc, py::object tau_max) {
    return phase2_single(context(r, self), j, cpc, tau_max);
}

py::dict run_phase2(const Refs &r, py::object self, py::object tau_max) {
    py::dict pvalues, trimmed;
    self.attr("pvalues_of_edges") = pvalues;
    self.attr("trimmed_CPC") = trimmed;
    bool v1 = compare(r, self.attr("verbosity"), r.zero, Py_GT);
    if (v1)
        for (const char *line : {BANNER, "# Starting phase 2 of MMPC", BANNER}) r.print(line);
    // Left there by run_phase1, which therefore has to run first and cover each selected variable.
    py::object cpc = self.attr("CPC");
    Ctx c = context(r, self);
    py::object single = r.own.replaced(self, r.phase2_single_);
    for (py::handle j : self.attr("selected_variables")) {
        if (v1) r.print(pykit::mod(py::str("## Variable $X^%d$"), j));
        // phase2_single takes items out of the list it is given; the copy keeps the phase 1 result
        // in `CPC` whole.
        py::list copy = pykit::new_list(cpc[j]);
        py::object target = py::reinterpret_borrow<py::object>(j);
        // A replacement gets its arguments by position and has to return the pair of parents and
        // p-values.
        auto [parents, pv] = pykit::unpack2(single ? single(j, copy, tau_max)
                                                   : py::object(phase2_single(c, target, copy, tau_max)));
        trimmed[j] = parents;
        pvalues[j] = pv;
        if (!v1) continue;
        for (py::handle parent : parents)
            r.print(py::str("p-value of no edge between X^") + as_int(parent) + py::str(" --> X^") + as_int(j) +
                    py::str(" : ") + fixed(pv[parent]));
    }
    py::dict out;
    out["parents"] = pykit::new_dict(trimmed);
    out["pvalues"] = pykit::new_dict(pvalues);
    return out;
}

py::object fit(const Refs &r, py::object self, py::object dataset, py::object Y) {
    // The order is fixed, as phase 2 prunes the candidates phase 1 leaves on the instance. Both
    // are called through the instance, so a subclass can override either phase.
    self.attr("run_phase1")(py::arg("tau_max") = self.attr("tau_max"),
                            py::arg("phase1_alpha") = self.attr("phase1_alpha"));
    self.attr("run_phase2")(py::arg("tau_max") = self.attr("tau_max"));
    return self;
}

py::object predict(const Refs &r, py::object self, py::object X) {
    // Existing results are returned as they are, whatever X is; the search runs only when there
    // are none, and only then is X required.
    if (self.attr("pvalues_of_edges").is_none()) {
        if (X.is_none()) pykit::raise(PyExc_Exception, "please provide data");
        self.attr("fit")(X);
    }
    return self.attr("pvalues_of_edges");
}

void register_mmpc(py::module_ m) {
    // Reads numpy from the module at once, so the module's imports have to come before this call.
    Refs r(m);
    py::object composition = m.attr("_BaseComposition");
    pykit::Class c(m, "mmpcBase",
                   py::make_tuple(composition, m.attr("BaseEstimator"), m.attr("TransformerMixin")), CLASS_DOC);
    c.def("__init__", pykit::bind(r, init), py::arg("dataset"), py::arg("cond_ind_test") = py::none(),
          py::arg("phase1_alpha") = 0.2, py::arg("K") = 2, py::arg("tau_max") = 1, py::arg("subsample") = 1.0,
          py::arg("selected_variables") = py::none(), py::arg("selected_parents") = py::none(),
          py::arg("ground_truth") = py::none(), py::arg("verbosity") = 0, py::arg("seed") = 0);
    c.def("_set_data", pykit::bind(r, set_data), py::arg("dataset"));
    c.def("set_params", pykit::bind(r, set_params));
    c.def("_pval", pykit::bind(r, pval_method), py::arg("parent"), py::arg("target"), py::arg("cond"),
          py::arg("tau_max"));
    c.def("_assoc", pykit::bind(r, assoc_method), py::arg("parent"), py::arg("target"), py::arg("cond"),
          py::arg("alpha"), py::arg("tau_max"));
    c.def("_minassoc", pykit::bind(r, minassoc_method), py::arg("var"), py::arg("target"), py::arg("locCPC"),
          py::arg("alpha"), py::arg("tau_max"));
    c.def("_run_phase1_single", pykit::bind(r, run_phase1_single), py::arg("j"), py::arg("phase1_alpha"),
          py::arg("tau_max") = 1);
    c.def("run_phase1", pykit::bind(r, run_phase1), py::arg("phase1_alpha"), py::arg("tau_max") = 1);
    c.def("_maxpval", pykit::bind(r, maxpval_method), py::arg("parent"), py::arg("target"), py::arg("CPC"),
          py::arg("tau_max"));
    c.def("_run_phase2_single", pykit::bind(r, run_phase2_single), py::arg("j"), py::arg("CPC"),
          py::arg("tau_max"));
    c.def("run_phase2", pykit::bind(r, run_phase2), py::arg("tau_max") = 1);
    c.def("fit", pykit::bind(r, fit), py::arg("dataset"), py::arg("Y") = py::none());
    c.def("predict", pykit::bind(r, predict), py::arg("X") = py::none());
    py::object cls = c.finish();
    // Only a finished class has our bodies as attributes to record. context() and the two run
    // methods rely on this record to tell a replaced method from our own.
    r.own.take(cls);
}

}  // namespace

PYKIT_MODULE(skeleton_search, m) {
    // Assigned at run time so that Python's help shows this text for the module.
    m.attr("__doc__") = MODULE_DOC;
    pykit::import(m, "itertools", "it");
    pykit::import(m, "numpy", "np");
    pykit::import_from(m, "sklearn.base", "BaseEstimator");
    pykit::import_from(m, "sklearn.base", "TransformerMixin");
    pykit::import_from(m, "sklearn.utils.metaestimators", "_BaseComposition");
    // Goes last: registration takes numpy and the three scikit-learn base classes from the
    // module's attributes.
    register_mmpc(m);
}
