// The method's own fit of a CSV file read from standard input (a header
// line, then rows of a 0/1 target and the features), with the bias column
// put first: its weights to 17 digits.  Exits 1 where the fit does not
// converge.
#include <tarnfit/tarnfit.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main() {
    std::string line;
    std::getline(std::cin, line);
    std::vector<std::vector<double>> rows;
    std::vector<double> T;
    while (std::getline(std::cin, line)) {
        std::stringstream in(line);
        std::string f;
        std::getline(in, f, ',');
        T.push_back(std::stod(f));
        rows.emplace_back(1, 1.0);
        while (std::getline(in, f, ',')) rows.back().push_back(std::stod(f));
    }
    const std::size_t M = rows.size(), P = rows.at(0).size();
    std::vector<double> X(M * P);
    for (std::size_t i = 0; i < M; ++i)
        for (std::size_t k = 0; k < P; ++k) X[k * M + i] = rows[i][k];
    tarnfit::Options o;
    o.solver = tarnfit::Solver::passes;
    const tarnfit::Fit f = tarnfit::fit(tarnfit::dense_matrix(X.data(), M, P), T.data(), o);
    for (double a : f.alpha) std::printf("%.17g\n", a);
    return f.converged ? 0 : 1;
}
