// host.exe: loads a tarnfit module the way MATLAB does (LoadLibrary, then
// mexFunction) and calls it through the stand-in libmx/libmex.
//
//   host.exe MODULE [--halves HALVES] [[sparse:]DATA.csv REFERENCE.json REFERENCE.progress]...
//
// With --halves, first the subsample module HALVES (tarnfit_halves): the
// draw pinned in tests/halves_test.cpp, and a SEED out of range refused.
// First every argument error, then one fit per data set, whose weights must
// equal the reference's (1e-10 relative, the same zeros) and whose progress
// text must equal the reference's byte for byte.  A data set named with
// "sparse:" is handed over as a sparse X (its non-zeros and some stored
// zeros), which must give the reference's fit all the same.  Then the module is unloaded,
// loaded again with TARNFIT_NUM_THREADS=4 and every fit must give the same
// bits as before.  Exit status 0 when all passed.
#include <windows.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "standin.h"

namespace {

// Runs one check after another against a loaded module and counts the failures, which decide the
// exit status. main first reads the data sets and references into FitCase objects, then passes the
// module's entry point to the error checks and to fits. Calls into the module go through call,
// which gathers status, outputs and printed text in a Call that frees the outputs when it goes out
// of scope. The results of the first round of fits outlive the unload, because the second round is
// compared with them. An entry point is valid only until its module is freed, so it has to be
// fetched again after the reload.
int g_failures = 0;

// Results go to stderr as they come. A failure only raises the count and the run goes on, so one
// bad check does not hide the later ones.
void report(bool ok, const std::string& name, const std::string& detail = "") {
    if (!ok) ++g_failures;
    std::fprintf(stderr, "%s %s%s%s\n", ok ? "ok  " : "FAIL", name.c_str(),
                 detail.empty() ? "" : ": ", detail.c_str());
}

// Appends to out without clearing it, so callers pass an empty string. False means the file could
// not be opened; an empty file gives true and no text.
bool read_file(const std::string& path, std::string& out) {
    // Binary mode keeps "\r\n" as it is on disk. Text mode would translate it on Windows and upset
    // the byte-for-byte comparison of the progress text.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return true;
}

// --- Arrays -----------------------------------------------------------------

// A host-owned array, freed with the object.
struct Array {
    mxArray* a = nullptr;
    Array() = default;
    Array(mxClassID cls, size_t m, size_t n, bool sparse = false)
        : a(standin_create_array(cls, m, n, 0, sparse ? 1 : 0)) {}
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    // The source is left holding null, so two objects never free the same mxArray. With copying
    // deleted, this is also what lets a std::vector of arrays grow.
    Array(Array&& o) noexcept : a(o.a) { o.a = nullptr; }
    // Swaps instead of freeing: the array held before goes to the source object and is freed when
    // that one dies, at once in the case of a temporary.
    Array& operator=(Array&& o) noexcept {
        std::swap(a, o.a);
        return *this;
    }
    ~Array() { standin_destroy_array(a); }
};

// An m-by-n double array filled from values by columns; a single value fills
// every element.
Array dense(size_t m, size_t n, std::vector<double> values = {0.0}) {
    Array x(mxDOUBLE_CLASS, m, n);
    double* p = mxGetPr(x.a);
    // at() throws when a list of several values is too short for m * n, so a mistyped test array
    // cannot be read past its end. For a 0-by-0 array the loop never runs and the default value is
    // unused.
    for (size_t i = 0; i < m * n; ++i) p[i] = values.size() == 1 ? values[0] : values.at(i);
    return x;
}

// A sparse m-by-n double array of the given values by columns: the non-zeros
// are stored, and a zero too where keep_zero(i, k) says so.
template <class KeepZero>
Array sparse(size_t m, size_t n, const std::vector<double>& values, KeepZero keep_zero) {
    // The storage is sized before it is created, so the elements are walked twice. Both walks must
    // use the same test, or the second would store more or fewer values than there is room for. A
    // NaN differs from 0.0 and is therefore stored.
    size_t stored = 0;
    for (size_t k = 0; k < n; ++k)
        for (size_t i = 0; i < m; ++i) stored += values[k * m + i] != 0.0 || keep_zero(i, k);
    Array x;
    x.a = standin_create_sparse(mxDOUBLE_CLASS, m, n, stored, 0);
    double* pr = mxGetPr(x.a);
    mwIndex* ir = mxGetIr(x.a);
    mwIndex* jc = mxGetJc(x.a);
    size_t at = 0;
    for (size_t k = 0; k < n; ++k) {
        // A column's start is recorded before its values, so an empty column gets the same start
        // as the next one. The 4-by-3 example with columns {1,1,1,1}, {0.5,0,2,0}, {0,0,-2,1}
        // gives starts 0, 4, 6 and, from the line after the loop, the total 8.
        jc[k] = at;
        for (size_t i = 0; i < m; ++i) {
            const double v = values[k * m + i];
            if (v == 0.0 && !keep_zero(i, k)) continue;
            pr[at] = v;
            // Rows are visited from the top, so the row indices rise within each column. The
            // malformed cases in sparse_argument_errors break this order on purpose.
            ir[at++] = i;
        }
    }
    jc[n] = at;
    return x;
}

Array sparse(size_t m, size_t n, const std::vector<double>& values) {
    return sparse(m, n, values, [](size_t, size_t) { return false; });
}

// The stored values, row indices and column starts of a sparse array.
std::vector<double> sparse_content(const mxArray* a) {
    // The last column start is the number of stored values. Values, rows and starts go into one
    // vector of 2 * stored + n + 1 numbers, so a single comparison shows a change in any of the
    // three.
    const size_t n = mxGetN(a), stored = mxGetJc(a)[n];
    std::vector<double> out(mxGetPr(a), mxGetPr(a) + stored);
    for (size_t j = 0; j < stored; ++j) out.push_back(static_cast<double>(mxGetIr(a)[j]));
    for (size_t k = 0; k <= n; ++k) out.push_back(static_cast<double>(mxGetJc(a)[k]));
    return out;
}

// --- Calls ------------------------------------------------------------------

std::string g_printed;

// The sink is handed a length, so the text is appended by count and does not depend on a
// terminator. Several prints in one call add up in g_printed until call clears it.
void capture(const char* text, size_t length, void*) { g_printed.append(text, length); }

// What one call into the module left behind. It owns the outputs in plhs, so anything needed later
// must be copied out before it goes out of scope; copying is deleted because two owners would free
// the same arrays.
struct Call {
    standin_outcome outcome{};
    int status = 0;
    mxArray* plhs[4] = {};
    std::string printed;
    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
        for (mxArray* a : plhs) standin_destroy_array(a);
    }
};

// Expects a fresh Call, whose outputs are still null. The prhs arrays stay the caller's and must
// live until this returns.
void call(standin_entry entry, int nlhs, const std::vector<const mxArray*>& prhs, Call& c) {
    g_printed.clear();
    standin_set_print_sink(capture, nullptr);
    // The const_cast drops only the constness of the pointer list itself, which comes from the
    // const vector; the arrays stay const. An error raised in the module ends standin_call too, so
    // the sink is taken down below on that path as well.
    c.status = standin_call(entry, nlhs, c.plhs, static_cast<int>(prhs.size()),
                            const_cast<const mxArray**>(prhs.data()), &c.outcome);
    standin_set_print_sink(nullptr, nullptr);
    c.printed = g_printed;
}

// --- Argument errors ----------------------------------------------------------

struct ErrorCase {
    const char* name;
    int nlhs;
    std::vector<int> args;  // indices into the argument pool below
    const char* message;
    const char* identifier;
};

void argument_errors(standin_entry entry) {
    // X: 4 patterns, bias and two features; T: its targets.
    std::vector<Array> pool;
    pool.push_back(dense(4, 3, {1, 1, 1, 1, 0.5, -1, 2, 0.25, 3, 0, -2, 1}));  // 0 X
    pool.push_back(dense(4, 1, {0, 1, 0, 1}));                               // 1 T
    pool.push_back(dense(3, 1, {0, 1, 0}));                                  // 2 T, 3 rows
    pool.push_back(dense(4, 2, {0, 1, 0, 1, 1, 0, 1, 0}));                   // 3 T, 2 columns
    pool.push_back(dense(3, 2, {0.0}));                                        // 4 3-by-2
    pool.push_back(dense(1, 1, {-0.5}));                                     // 5 TOL < 0
    pool.push_back(dense(1, 3, {-1, 2, 3}));                                 // 6 row, TOL -1
    pool.push_back(dense(0, 0));                                             // 7 empty
    pool.push_back(dense(4, 1, {0.0}));                                        // 8 ALPHA, 4 rows
    pool.push_back(dense(1, 1, {1e-6}));                                     // 9 TOL
    pool.push_back(dense(2, 1, {0.0}));                                        // 10 ALPHA, 2 rows
    pool.push_back(dense(3, 1, {0.0}));                                        // 11 ALPHA, fits
    pool.push_back(dense(1, 4, {0, 1, 0, 1}));                               // 12 T as a row
    pool.push_back(dense(4, 1, {0, 1, 2, 1}));                               // 13 T, a 2

    const char* inputs = "wrong number of input arguments";
    const char* outputs = "wrong number of output arguments";
    const char* t_rows = "T must have the same number of rows as X";
    const char* t_column = "T must be a column vector";
    const char* t_range = "T must hold targets in [0, 1] (0/1 labels)";
    const char* tol = "TOL must be a non-negative scalar";
    const char* a_column = "ALPHA must be a column vector";
    const char* a_rows = "ALPHA must have the same number of rows as X has columns";
    const char* id_inputs = "tarnfit:nargin";
    const char* id_outputs = "tarnfit:nargout";
    const char* id_t_rows = "tarnfit:TRows";
    const char* id_t_column = "tarnfit:TColumn";
    const char* id_t_range = "tarnfit:TRange";
    const char* id_tol = "tarnfit:TOL";
    const char* id_a_column = "tarnfit:ALPHAColumn";
    const char* id_a_rows = "tarnfit:ALPHARows";

    // Cases about the order of checks carry two faults and expect the error of the one checked
    // first. {0, 13, 5}, for instance, has a target of 2 and a TOL of -0.5, and must be refused
    // for the target. The third argument is TOL or ALPHA by its shape: the 1-by-3 row is read as
    // TOL from its first element, -1, while the 4-by-1 column is taken as ALPHA and refused
    // because X has 3 columns.
    const std::vector<ErrorCase> cases = {
        {"no inputs", 1, {}, inputs, id_inputs},
        {"one input", 1, {0}, inputs, id_inputs},
        {"five inputs", 1, {0, 1, 9, 11, 11}, inputs, id_inputs},
        {"inputs are checked before outputs", 2, {0}, inputs, id_inputs},
        {"two outputs", 2, {0, 1}, outputs, id_outputs},
        {"T with fewer rows than X", 1, {0, 2}, t_rows, id_t_rows},
        {"T with two columns", 1, {0, 3}, t_column, id_t_column},
        {"T's rows are checked before its columns", 1, {0, 4}, t_rows, id_t_rows},
        {"T as a row of the right length", 1, {0, 12}, t_column, id_t_column},
        {"T outside [0, 1]", 1, {0, 13}, t_range, id_t_range},
        {"T's range is checked before TOL", 1, {0, 13, 5}, t_range, id_t_range},
        {"TOL below 0", 1, {0, 1, 5}, tol, id_tol},
        {"TOL from the first element of a row", 1, {0, 1, 6}, tol, id_tol},
        {"empty third argument is ALPHA", 1, {0, 1, 7}, a_column, id_a_column},
        {"ALPHA third with too many rows", 1, {0, 1, 8}, a_rows, id_a_rows},
        {"ALPHA fourth with two columns", 1, {0, 1, 9, 4}, a_column, id_a_column},
        {"ALPHA fourth with too few rows", 1, {0, 1, 9, 10}, a_rows, id_a_rows},
        {"TOL is checked before ALPHA", 1, {0, 1, 5, 4}, tol, id_tol},
        {"ALPHA fourth after a non-TOL third", 1, {0, 1, 8, 10}, a_rows, id_a_rows},
    };

    // Copies of the contents before any call, for the comparison after the last case. The cases
    // share the pool, so a write by one call would also alter the input of later ones.
    std::vector<std::vector<double>> before;
    for (const Array& x : pool) {
        const double* p = mxGetPr(x.a);
        before.emplace_back(p, p + mxGetM(x.a) * mxGetN(x.a));
    }

    for (const ErrorCase& e : cases) {
        std::vector<const mxArray*> prhs;
        for (int i : e.args) prhs.push_back(pool[static_cast<size_t>(i)].a);
        Call c;
        call(entry, e.nlhs, prhs, c);
        std::string why;
        // The tests run from the coarsest to the finest and stop at the first that fails. The
        // message and identifier are looked at only once the call is known to have failed.
        if (c.status != 1 || !c.outcome.failed) {
            why = "the call returned";
        } else if (std::strcmp(c.outcome.message, e.message) != 0) {
            why = std::string("message '") + c.outcome.message + "'";
        } else if (std::strcmp(c.outcome.identifier, e.identifier) != 0) {
            why = std::string("identifier '") + c.outcome.identifier + "'";
        } else if (c.plhs[0] != nullptr) {
            why = "an output was left";
        } else if (!c.printed.empty()) {
            // A refused call must print nothing, so the arguments have to be checked before any
            // progress text goes out.
            why = "printed '" + c.printed + "'";
        } else if (c.outcome.misuse != 0) {
            why = c.outcome.misuse_note;
        }
        report(why.empty(), "error: " + std::string(e.name), why);
    }

    bool intact = true;
    for (size_t k = 0; k < pool.size(); ++k) {
        const double* p = mxGetPr(pool[k].a);
        // Compares bits, not numbers, so even a 0.0 rewritten as -0.0 would count as a write.
        intact = intact && std::memcmp(p, before[k].data(), before[k].size() * sizeof(double)) == 0;
    }
    report(intact, "error: the inputs are never written");
}

// Sparse X: what the module refuses, and that it reads nothing it should not.
void sparse_argument_errors(standin_entry entry) {
    // By columns this is {1,1,1,1}, {0.5,0,2,0}, {0,0,-2,1}. Stored sparse it has 8 values, rows 0
    // 1 2 3, 0 2, 2 3 and column starts 0 4 6 8; the index edits below count on this layout.
    const std::vector<double> x = {1, 1, 1, 1, 0.5, 0, 2, 0, 0, 0, -2, 1};  // 4-by-3
    Array T = dense(4, 1, {0, 1, 0, 1});
    struct SparseCase {
        const char* name;
        Array X;
        const char* message;
        const char* identifier;
    };
    const char* x_class = "X must be a real 2-D double matrix, full or sparse: pass double(X)";
    const char* x_finite = "X must be finite: it holds a NaN or Inf";
    const char* x_sparse =
        "X is a malformed sparse matrix: its row indices or column starts are out of order or "
        "out of range";
    // SparseCase owns its array and so can only be moved. An initializer list would have to copy
    // its elements, hence the push_back calls.
    std::vector<SparseCase> cases;
    {
        Array c;
        c.a = standin_create_sparse(mxDOUBLE_CLASS, 4, 3, 4, 1);
        cases.push_back({"sparse complex X", std::move(c), x_class, "tarnfit:XClass"});
        Array l;
        l.a = standin_create_sparse(mxLOGICAL_CLASS, 4, 3, 4, 0);
        cases.push_back({"sparse logical X", std::move(l), x_class, "tarnfit:XClass"});
        std::vector<double> bad = x;
        // Element 6 is row 2 of column 1, a 2 in x. It is not zero, so it has a place among the
        // stored values, where the module must find the NaN.
        bad[6] = std::nan("");
        cases.push_back({"sparse X with a NaN", sparse(4, 3, bad), x_finite, "tarnfit:XFinite"});
        bad[6] = -HUGE_VAL;
        cases.push_back({"sparse X with an Inf", sparse(4, 3, bad), x_finite, "tarnfit:XFinite"});
        Array down = sparse(4, 3, x);
        std::swap(mxGetIr(down.a)[4], mxGetIr(down.a)[5]);  // column 1: rows 2, 0
        cases.push_back({"sparse X, rows out of order", std::move(down), x_sparse, "tarnfit:XSparse"});
        Array past = sparse(4, 3, x);
        mxGetIr(past.a)[7] = 4;  // column 2's last row: past M
        cases.push_back({"sparse X, a row past M", std::move(past), x_sparse, "tarnfit:XSparse"});
        Array starts = sparse(4, 3, x);
        // The starts become 0 5 4 8: column 1 would run from 5 to 4, although the last start still
        // equals the number of stored values. Checking the total alone would not catch this.
        mxGetJc(starts.a)[1] = 5;  // column 0 ends after column 1 begins
        mxGetJc(starts.a)[2] = 4;
        cases.push_back({"sparse X, column starts falling", std::move(starts), x_sparse,
                         "tarnfit:XSparse"});
    }
    for (const SparseCase& e : cases) {
        Call c;
        call(entry, 1, {e.X.a, T.a}, c);
        std::string why;
        if (c.status != 1 || !c.outcome.failed)
            why = "the call returned";
        else if (std::strcmp(c.outcome.message, e.message) != 0)
            why = std::string("message '") + c.outcome.message + "'";
        else if (std::strcmp(c.outcome.identifier, e.identifier) != 0)
            why = std::string("identifier '") + c.outcome.identifier + "'";
        else if (c.plhs[0] != nullptr)
            why = "an output was left";
        else if (c.outcome.misuse != 0)
            why = c.outcome.misuse_note;
        report(why.empty(), "error: " + std::string(e.name), why);
    }
}

// A fit whose arithmetic overflows (features of 1e308) ends with an error and
// no result, never with NaN weights.
void not_finite(standin_entry entry) {
    // One such feature still fits in a double, whose largest value is about 1.8e308, but the sum
    // of two of them does not and becomes infinite. The input itself is finite, so the error has
    // to come from the fit and not from the check on X.
    const Array X = dense(4, 2, {1, 1, 1, 1, 1e308, -1e308, 1e308, -1e308});
    const Array T = dense(4, 1, {1, 0, 1, 0});
    Call c;
    call(entry, 1, {X.a, T.a}, c);
    std::string why;
    if (c.status != 1 || !c.outcome.failed) {
        why = "the call returned";
    } else if (std::strcmp(c.outcome.identifier, "tarnfit:notFinite") != 0) {
        why = std::string("identifier '") + c.outcome.identifier + "'";
    } else if (c.plhs[0] != nullptr) {
        // The fit had begun when it failed, so besides leaving no output it must have ended the
        // threads it started.
        why = "an output was left";
    } else if (c.outcome.threads_left != 0) {
        why = "worker threads outlived the call";
    }
    report(why.empty(), "error: weights that are not finite", why);
}

// --- Fits -------------------------------------------------------------------

struct Data {
    size_t M = 0, P = 0;
    std::vector<double> X, T;  // X by columns, the bias column of ones first
};

// Reads one number at p and moves p past it and the blanks around it, so the caller finds the
// separator there: from " 0.5 ,3" p ends on the comma. On failure p may already have moved over
// leading blanks.
bool parse_double(const char*& p, const char* end, double& v) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '+')) ++p;
    // std::from_chars ignores the locale but takes neither leading blanks nor a plus sign, which
    // is why they are skipped first. A number too large for a double, such as 1e999, is an error
    // and not an infinity.
    const auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc()) return false;
    p = r.ptr;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
    return true;
}

// The CSV form tarnfit-cli reads: a header starting with "target", then one
// row per pattern: its target and its features.
bool read_csv(const std::string& path, Data& d, std::string& error) {
    std::string text;
    // The comma operator sets the error text and then returns false; the other failures in these
    // readers use the same form.
    if (!read_file(path, text)) return error = "cannot read " + path, false;
    size_t pos = text.find('\n');
    if (pos == std::string::npos || text.compare(0, 6, "target") != 0)
        return error = path + ": no header starting with 'target'", false;
    // The header fixes the number of columns: "target,a,b" has two commas and so 3 columns. That
    // is also P, since the bias column takes the place of the target.
    const size_t cols = static_cast<size_t>(std::count(text.begin(), text.begin() + pos, ',')) + 1;
    std::vector<double> rows;  // row-major: target, features
    const char* p = text.data() + pos + 1;
    const char* end = text.data() + text.size();
    while (p < end) {
        const char* eol = std::find(p, end, '\n');
        // Blank lines are passed over, including those holding just the "\r" of a Windows line
        // end.
        if (eol == p || (eol == p + 1 && *p == '\r')) {
            p = eol + 1;
            continue;
        }
        for (size_t c = 0; c < cols; ++c) {
            double v;
            // A field must end on a comma and the last one exactly at the line's end, so rows with
            // too few or too many fields are both refused. The row number in the message counts
            // the header as 1 but leaves out blank lines: after three good rows it names row 5.
            if (!parse_double(p, eol, v) || (c + 1 < cols ? *p != ',' : p != eol))
                return error = path + ": bad row " + std::to_string(d.M + 2), false;
            ++p;
            rows.push_back(v);
        }
        ++d.M;
        p = eol + 1;
    }
    d.P = cols;
    // Everything is set to 1.0 and the copy below starts at column 1, so column 0 stays the bias.
    d.X.assign(d.M * d.P, 1.0);
    d.T.resize(d.M);
    for (size_t i = 0; i < d.M; ++i) {
        d.T[i] = rows[i * cols];
        // Turns rows into columns. With 4 patterns and 3 columns, feature 1 of row 2 moves from
        // rows[7] to X[6].
        for (size_t k = 1; k < cols; ++k) d.X[k * d.M + i] = rows[i * cols + k];
    }
    return true;
}

// The "alpha" list and the "converged" flag of tarnfit-cli's JSON output.
bool read_reference(const std::string& path, std::vector<double>& alpha, bool& converged,
                    std::string& error) {
    std::string text;
    if (!read_file(path, text)) return error = "cannot read " + path, false;
    converged = text.find("\"converged\": true") != std::string::npos;
    const size_t at = text.find("\"alpha\": [");
    if (at == std::string::npos) return error = path + ": no alpha", false;
    // 10 is the length of the text just searched for, so p starts right after the bracket. An
    // empty list is refused, because a number must come first.
    const char* p = text.data() + at + 10;
    const char* end = text.data() + text.size();
    for (;;) {
        double v;
        if (!parse_double(p, end, v)) return error = path + ": bad alpha", false;
        alpha.push_back(v);
        if (p < end && *p == ']') return true;
        if (p >= end || *p != ',') return error = path + ": bad alpha", false;
        ++p;
    }
}

// Compares want.size() weights, so got must hold at least that many; main and fit see to it by
// checking both lengths against P.
std::string weights_differ(const double* got, const std::vector<double>& want) {
    for (size_t k = 0; k < want.size(); ++k) {
        const double a = got[k], b = want[k];
        char buf[160];
        // The tolerance scales with the larger of the two: around 2.0 a difference of up to 2e-10
        // passes. The comparison is written negated so that a NaN, for which it is false, counts
        // as a difference. Two zeros pass, as 0 <= 0.
        if ((a == 0.0) != (b == 0.0) || !(std::fabs(a - b) <= 1e-10 * std::fmax(std::fabs(a), std::fabs(b)))) {
            std::snprintf(buf, sizeof buf, "alpha(%zu) = %.17g, reference %.17g", k + 1, a, b);
            return buf;
        }
    }
    return "";
}

// Shows up to 40 bytes of each text from the first difference on, with backspaces made visible as
// they would otherwise garble the terminal. If one text is the start of the other, the offset is
// the shorter length and its excerpt is empty.
std::string bytes_differ(const std::string& got, const std::string& want) {
    if (got == want) return "";
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    auto shown = [&](const std::string& s) {
        std::string out;
        for (size_t j = i; j < s.size() && j < i + 40; ++j)
            out += s[j] == '\b' ? std::string("\\b") : std::string(1, s[j]);
        return out;
    };
    return std::to_string(got.size()) + " bytes against " + std::to_string(want.size()) +
           ", first difference at " + std::to_string(i) + ": '" + shown(got) + "' against '" +
           shown(want) + "'";
}

// One data set with its reference, read once and used unchanged for both rounds of fits.
struct FitCase {
    std::string name;
    bool sparse = false;  // X handed over as a sparse array
    Data d;
    std::vector<double> alpha;
    bool converged = false;
    std::string progress;
};

// One fit of c; the weights are left in alpha.  Empty when all checks passed,
// among them that a warning came exactly when the reference did not converge.
// threads is set to the number of threads the call started.
std::string fit(standin_entry entry, const FitCase& c, std::vector<double>& alpha, std::string& printed,
                int& threads) {
    Array X, T(mxDOUBLE_CLASS, c.d.M, 1);
    if (c.sparse) {
        // Every zero in every seventh row stored as well: it must change nothing.
        X = sparse(c.d.M, c.d.P, c.d.X, [](size_t i, size_t) { return i % 7 == 3; });
    } else {
        X = Array(mxDOUBLE_CLASS, c.d.M, c.d.P);
        std::memcpy(mxGetPr(X.a), c.d.X.data(), c.d.X.size() * sizeof(double));
    }
    // A sparse X has no counterpart in c.d to compare with after the call, so its content is saved
    // here. The dense X and T are compared with c.d directly.
    const std::vector<double> X_before = c.sparse ? sparse_content(X.a) : std::vector<double>();
    std::memcpy(mxGetPr(T.a), c.d.T.data(), c.d.T.size() * sizeof(double));
    Call r;
    call(entry, 1, {X.a, T.a}, r);
    // Set before the checks, so the text is there even when one of them fails. alpha, in contrast,
    // is filled only at the very end and stays untouched on failure.
    printed = r.printed;
    if (r.status != 0) return std::string("failed: ") + r.outcome.message;
    if (r.outcome.misuse != 0) return r.outcome.misuse_note;
    if (r.outcome.threads_left != 0)
        return std::to_string(r.outcome.threads_left) + " worker threads outlived the call";
    threads = r.outcome.threads_started;
    // Equality here means a mismatch: either a warning although the reference converged, or none
    // although it did not.
    if ((r.outcome.warnings != 0) == c.converged)
        return c.converged ? std::string("warned: ") + r.outcome.warning_message
                           : "no warning about the pass limit";
    const mxArray* out = r.plhs[0];
    if (out == nullptr) return "no output";
    if (!mxIsDouble(out) || mxIsComplex(out) || mxGetM(out) != c.d.P || mxGetN(out) != 1)
        return "the output is not a real P-by-1 double column";
    const bool X_same = c.sparse ? sparse_content(X.a) == X_before
                                 : std::memcmp(mxGetPr(X.a), c.d.X.data(),
                                               c.d.X.size() * sizeof(double)) == 0;
    if (!X_same || std::memcmp(mxGetPr(T.a), c.d.T.data(), c.d.T.size() * sizeof(double)) != 0)
        return "X or T was written";
    // Copied because r frees the output array when this function returns.
    alpha.assign(mxGetPr(out), mxGetPr(out) + c.d.P);
    return "";
}

// Fits every case; with `first` null the results are kept there, otherwise
// they must equal it bit for bit.
struct Result {
    std::vector<double> alpha;
    std::string printed;
};

// Each case adds one entry to results, even when its fit failed, so that index i means the same
// case in both rounds.
void fits(standin_entry entry, const std::vector<FitCase>& cases, const std::string& how,
          std::vector<Result>& results, const std::vector<Result>* first) {
    for (size_t i = 0; i < cases.size(); ++i) {
        const FitCase& c = cases[i];
        Result r;
        int threads = 0;
        const std::string failed = fit(entry, c, r.alpha, r.printed, threads);
        const std::string name = "fit " + c.name + (c.sparse ? " (sparse X)" : "") + how;
        if (threads > 0) std::fprintf(stderr, "     %s: %d worker threads\n", name.c_str(), threads);
        // After a failed fit r.alpha is empty and must not be compared; the reason for the failure
        // is reported in place of the weights.
        const std::string weights = failed.empty() ? weights_differ(r.alpha.data(), c.alpha) : failed;
        report(weights.empty(), name + ": weights as on Linux", weights);
        const std::string text = failed.empty() ? bytes_differ(r.printed, c.progress) : "no fit";
        report(text.empty(), name + ": progress text as on Linux", text);
        if (first != nullptr) {
            const Result& f = (*first)[i];
            // The sizes are compared first, so memcmp stays inside both vectors. If the first
            // round failed for this case, its weights are empty and the second round cannot match
            // them.
            const bool same = r.alpha.size() == f.alpha.size() &&
                              std::memcmp(r.alpha.data(), f.alpha.data(), f.alpha.size() * sizeof(double)) == 0 &&
                              r.printed == f.printed;
            report(failed.empty() && same, name + ": the same bits as before", failed.empty() ? "" : "no fit");
        }
        results.push_back(std::move(r));
    }
}

// Returns null after reporting the failure. On success module holds the handle, which the caller
// must free once it is done with the entry point.
standin_entry load(const char* path, HMODULE& module) {
    module = LoadLibraryA(path);
    if (module == nullptr) {
        report(false, std::string("load ") + path, "LoadLibrary failed, error " + std::to_string(GetLastError()));
        return nullptr;
    }
    FARPROC f = GetProcAddress(module, "mexFunction");
    if (f == nullptr) report(false, std::string("load ") + path, "no mexFunction");
    // FARPROC and standin_entry are unrelated function pointer types, so the cast goes through
    // void*. A null pointer stays null and tells main to stop.
    return reinterpret_cast<standin_entry>(reinterpret_cast<void*>(f));
}

// The subsample draw of the halves module at `path`: classes 0 1 0 1 1 0 0 1
// 1 1 (codes 1 and 2 here), seed 7, pair 3 give the halves pinned in
// tests/halves_test.cpp, as 1-based rows; a SEED below 0 is refused.
void halves(const char* path) {
    HMODULE module = nullptr;
    const standin_entry entry = load(path, module);
    if (entry == nullptr) return;
    const Array classes = dense(10, 1, {1, 2, 1, 2, 2, 1, 1, 2, 2, 2});
    const Array seed = dense(1, 1, {7}), pair = dense(1, 1, {3}), negative = dense(1, 1, {-1});
    auto rows = [](const mxArray* x) {
        return x == nullptr ? std::vector<double>{}
                            : std::vector<double>(mxGetPr(x), mxGetPr(x) + mxGetNumberOfElements(x));
    };
    {
        Call c;
        call(entry, 2, {classes.a, seed.a, pair.a}, c);
        const bool same = c.status == 0 && rows(c.plhs[0]) == std::vector<double>{1, 3, 4, 8, 9} &&
                          rows(c.plhs[1]) == std::vector<double>{2, 5, 6, 7, 10};
        report(same, "halves: the pinned draw", c.status == 0 ? "" : c.outcome.message);
    }
    {
        Call c;
        call(entry, 2, {classes.a, negative.a, pair.a}, c);
        report(c.status == 1 && std::strcmp(c.outcome.identifier, "tarnfit_halves:seed") == 0,
               "halves: a SEED below 0 refused", c.outcome.identifier);
    }
    report(FreeLibrary(module) != 0, "unload the halves module");
}

}  // namespace

int main(int argc, char** argv) {
    const bool with_halves = argc >= 4 && std::strcmp(argv[2], "--halves") == 0;
    const int first_case = with_halves ? 4 : 2;
    if (argc < 2 || (argc - first_case) % 3 != 0) {
        std::fputs("usage: host.exe MODULE [--halves HALVES] "
                   "[[sparse:]DATA.csv REFERENCE.json REFERENCE.progress]...\n",
                   stderr);
        return 2;
    }
    if (with_halves) halves(argv[3]);
    std::vector<FitCase> cases;
    for (int a = first_case; a + 2 < argc; a += 3) {
        FitCase c;
        c.name = argv[a];
        if (c.name.compare(0, 7, "sparse:") == 0) {
            c.sparse = true;
            c.name = c.name.substr(7);
        }
        std::string error;
        if (!read_csv(c.name, c.d, error) || !read_reference(argv[a + 1], c.alpha, c.converged, error) ||
            !read_file(argv[a + 2], c.progress)) {
            report(false, "reference " + c.name, error.empty() ? "cannot read " + std::string(argv[a + 2]) : error);
            return 1;
        }
        if (c.alpha.size() != c.d.P) {
            report(false, "reference " + c.name, "the reference has another P");
            return 1;
        }
        cases.push_back(std::move(c));
    }

    HMODULE module = nullptr;
    standin_entry entry = load(argv[1], module);
    if (entry == nullptr) return 1;
    argument_errors(entry);
    sparse_argument_errors(entry);
    not_finite(entry);
    std::vector<Result> first, second;
    fits(entry, cases, "", first, nullptr);
    report(FreeLibrary(module) != 0, "unload");

    // As after MATLAB's "clear mex": loaded afresh, and now with four worker
    // threads, read by the engine in the new copy of the module at the latest.
    _putenv("TARNFIT_NUM_THREADS=4");
    entry = load(argv[1], module);
    if (entry == nullptr) return 1;
    fits(entry, cases, " (reloaded, 4 threads)", second, &first);
    report(FreeLibrary(module) != 0, "unload again");

    std::fprintf(stderr, "%s: %d failed\n", g_failures == 0 ? "passed" : "FAILED", g_failures);
    return g_failures == 0 ? 0 : 1;
}
