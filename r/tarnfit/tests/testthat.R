library(testthat)
library(tarnfit)

test_check("tarnfit")
