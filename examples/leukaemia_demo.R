# Leukaemia demo: which genes tell BCR/ABL from NEG acute lymphoblastic
# leukaemia?  111 patients by 12625 gene-expression values (the ALL data of
# Chiaretti et al., 2004; see examples/data/README.md).  Every fourth patient
# is held out; tarnfit is fitted to the other 84 and judged on the 27.  The
# same split as examples/leukaemia_demo.m and examples/leukaemia_demo.py.
#
#     Rscript examples/leukaemia_demo.R
#
# with the tarnfit R package installed (docs/r.md).
library(tarnfit)

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", args[grep("^--file=", args)])
here <- if (length(script) == 1L) dirname(script) else "examples"
d <- read.csv(gzfile(file.path(here, "data", "all_bcrabl.csv.gz")), check.names = FALSE)
x <- as.matrix(d[, -1L])
y <- factor(d$target, levels = c(0, 1), labels = c("NEG", "BCR/ABL"))
held <- seq_len(nrow(x)) %% 4L == 0L  # a fixed hold-out set: every fourth patient

cat(sprintf("Fitting %d patients (%d BCR/ABL, %d NEG) by %d genes; %d held out.\n",
            sum(!held), sum(y[!held] == "BCR/ABL"), sum(y[!held] == "NEG"), ncol(x), sum(held)))
seconds <- system.time(fit <- tarnfit(x[!held, ], y[!held]))[["elapsed"]]
print(fit)

# The second level, BCR/ABL, is the class whose probability the model gives:
# a positive weight points to BCR/ABL (more expression, higher odds of
# BCR/ABL), a negative one to NEG.  The weights are printed on two scales,
# each with its own bias:
#   per SD: per standard deviation of each gene's training values, which
#           ranks the genes; the log-odds are bias_sd + sum(w_sd (x - mean) / sd),
#           so bias_sd is the log-odds of a patient at every gene's mean;
#   raw:    per unit of log2 expression; the log-odds are
#           coefficients[1] + x %*% coefficients[-1].
w <- fit$coefficients[-1L]
chosen <- which(w != 0)
w_sd <- w[chosen] * apply(x[!held, chosen, drop = FALSE], 2L, sd)
order_sd <- order(-abs(w_sd))
chosen <- chosen[order_sd]
w_sd <- w_sd[order_sd]
bias_sd <- fit$alpha[1L]  # the bias of the fit on the standardized genes
cat(sprintf(paste0("%d of %d genes selected in %.2f s; a positive weight points to BCR/ABL, ",
                   "a negative one to NEG.\n"), length(chosen), ncol(x), seconds))
cat(sprintf("  %-14s %10s %10s\n", "probe set", "per SD", "raw"))
cat(sprintf("  %-14s %10.4f %10.4f\n", "bias", bias_sd, fit$coefficients[1L]))
cat(sprintf("  %-14s %10.4f %10.4f\n", colnames(x)[chosen], w_sd, w[chosen]), sep = "")

p <- predict(fit, x[held, ], type = "response")
truth <- y[held] == "BCR/ABL"
cat(sprintf("\nTraining accuracy: %.1f%% (%d patients)\n",
            100 * mean(predict(fit, x[!held, ], type = "class") == y[!held]), sum(!held)))
cat(sprintf("Held-out accuracy: %.1f%% (%d of %d patients)\n",
            100 * mean(predict(fit, x[held, ], type = "class") == y[held]),
            sum(predict(fit, x[held, ], type = "class") == y[held]), sum(held)))
cat(sprintf("Held-out log-loss: %.4f\n", -mean(ifelse(truth, log(p), log(1 - p)))))
