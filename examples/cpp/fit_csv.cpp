// Fits a model to a CSV file read from standard input: a header line of
// names, then one row per pattern, its 0/1 target first.  Prints the
// features the model keeps, with their weights, how the fit ended and the
// accuracy on the same rows.
//
//   zcat sonar.csv.gz | fit_csv
#include <tarnfit/tarnfit.h>
#include <tarnfit/version.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, ',');) out.push_back(f);
    return out;
}

}  // namespace

int main() {
    std::string line;
    if (!std::getline(std::cin, line)) {
        std::cerr << "fit_csv: no header line on standard input\n";
        return 1;
    }
    const std::vector<std::string> names = fields(line);
    const std::size_t F = names.size() - 1;
    std::vector<double> T;
    std::vector<std::vector<double>> rows;
    while (std::getline(std::cin, line)) {
        const std::vector<std::string> f = fields(line);
        if (f.size() != names.size()) {
            std::cerr << "fit_csv: row " << rows.size() + 1 << " has " << f.size() << " fields\n";
            return 1;
        }
        T.push_back(std::stod(f[0]));
        rows.emplace_back();
        for (std::size_t k = 1; k < f.size(); ++k) rows.back().push_back(std::stod(f[k]));
    }
    // tarnfit takes X by columns.
    const std::size_t M = rows.size();
    std::vector<double> X(M * F);
    for (std::size_t i = 0; i < M; ++i)
        for (std::size_t k = 0; k < F; ++k) X[k * M + i] = rows[i][k];

    try {
        const tarnfit::Matrix x = tarnfit::dense_matrix(X.data(), M, F);
        const tarnfit::Model model = tarnfit::fit_model(x, T.data());
        std::printf("tarnfit %s: %zu patterns, %zu features\n", TARNFIT_VERSION, M, F);
        std::printf("%s after %d epochs: %d features kept, lambda %.6g\n",
                    tarnfit::end_name(model.fit.end), model.fit.epochs, model.fit.N,
                    model.fit.lambda);
        std::printf("bias %.6g\n", model.bias);
        for (std::size_t k = 0; k < F; ++k)
            if (model.weights[k] != 0.0)
                std::printf("%s %.6g\n", names[k + 1].c_str(), model.weights[k]);
        const std::vector<double> p = model.probability(x);
        std::size_t right = 0;
        for (std::size_t i = 0; i < M; ++i) right += (p[i] > 0.5) == (T[i] == 1.0);
        std::printf("training accuracy %.3f\n", static_cast<double>(right) / static_cast<double>(M));
    } catch (const tarnfit::Error& e) {
        std::cerr << "fit_csv: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
