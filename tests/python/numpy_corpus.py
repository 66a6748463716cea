"""Optimisation test functions written as NumPy code is written, for running
unmodified under NumPy, under vek.numpy (the module global `np` rebound) and
on object arrays of expressions.

The functions and their usual domains are those of two public collections:
the Virtual Library of Simulation Experiments' optimisation test problems
(Surjanovic and Bingham, Simon Fraser University) and the survey of
benchmark functions for global optimisation by Jamil and Yang (2013), with
the piecewise-constant ones (step, non-continuous Rastrigin, Katsuura) from
the CEC benchmark suites. Each is written here from its formula.

Every entry: (name, function, dimension, low, high, plain) where `plain`
says the function runs on a plain NumPy object array of expressions too
(no comparisons, `where`, `max` or piecewise constants, whose object loops
need a truth value).
"""

import numpy as np

# ---------------------------------------------------------------------------
# Any dimension


def sphere(x):
    return np.sum(x**2)


def rosenbrock(x):
    return np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2)


def rastrigin(x):
    return 10 * len(x) + np.sum(x**2 - 10 * np.cos(2 * np.pi * x))


def ackley(x):
    return -20 * np.exp(-0.2 * np.sqrt(np.mean(x**2))) - np.exp(np.mean(np.cos(2 * np.pi * x))) + 20 + np.e


def griewank(x):
    i = np.arange(1, len(x) + 1)
    return np.sum(x**2) / 4000 - np.prod(np.cos(x / np.sqrt(i))) + 1


def schwefel(x):
    return 418.9829 * len(x) - np.sum(x * np.sin(np.sqrt(np.abs(x))))


def levy(x):
    w = 1 + (x - 1) / 4
    head = np.sin(np.pi * w[0]) ** 2
    body = np.sum((w[:-1] - 1) ** 2 * (1 + 10 * np.sin(np.pi * w[:-1] + 1) ** 2))
    tail = (w[-1] - 1) ** 2 * (1 + np.sin(2 * np.pi * w[-1]) ** 2)
    return head + body + tail


def zakharov(x):
    s = np.sum(0.5 * np.arange(1, len(x) + 1) * x)
    return np.sum(x**2) + s**2 + s**4


def dixon_price(x):
    i = np.arange(2, len(x) + 1)
    return (x[0] - 1) ** 2 + np.sum(i * (2 * x[1:] ** 2 - x[:-1]) ** 2)


def sum_squares(x):
    return np.sum(np.arange(1, len(x) + 1) * x**2)


def trid(x):
    return np.sum((x - 1) ** 2) - np.sum(x[1:] * x[:-1])


def styblinski_tang(x):
    return 0.5 * np.sum(x**4 - 16 * x**2 + 5 * x)


def michalewicz(x, m=10):
    i = np.arange(1, len(x) + 1)
    return -np.sum(np.sin(x) * np.sin(i * x**2 / np.pi) ** (2 * m))


def rotated_hyper_ellipsoid(x):
    return np.sum(np.cumsum(x**2))


def sum_of_different_powers(x):
    return np.sum(np.abs(x) ** np.arange(2, len(x) + 2))


def powell(x):
    x1, x2, x3, x4 = x[0::4], x[1::4], x[2::4], x[3::4]
    return np.sum((x1 + 10 * x2) ** 2 + 5 * (x3 - x4) ** 2 + (x2 - 2 * x3) ** 4 + 10 * (x1 - x4) ** 4)


def perm_0_d_beta(x, beta=10.0):
    d = len(x)
    i = np.arange(1, d + 1)
    total = 0.0
    for j in range(1, d + 1):
        total = total + np.sum((i + beta) * (x**j - 1.0 / i**j)) ** 2
    return total


def qing(x):
    return np.sum((x**2 - np.arange(1, len(x) + 1)) ** 2)


def alpine1(x):
    return np.sum(np.abs(x * np.sin(x) + 0.1 * x))


def salomon(x):
    r = np.sqrt(np.sum(x**2))
    return 1 - np.cos(2 * np.pi * r) + 0.1 * r


def quartic(x):
    return np.sum(np.arange(1, len(x) + 1) * x**4)


def schwefel_2_22(x):
    return np.sum(np.abs(x)) + np.prod(np.abs(x))


def schwefel_2_21(x):
    return np.max(np.abs(x))


def happy_cat(x, alpha=0.125):
    n = len(x)
    r2 = np.sum(x**2)
    return ((r2 - n) ** 2) ** alpha + (0.5 * r2 + np.sum(x)) / n + 0.5


def exponential(x):
    return -np.exp(-0.5 * np.sum(x**2))


def csendes(x):
    return np.sum(x**6 * (2 + np.sin(1 / x)))


def deb1(x):
    return -np.mean(np.sin(5 * np.pi * x) ** 6)


def xin_she_yang_2(x):
    return np.sum(np.abs(x)) * np.exp(-np.sum(np.sin(x**2)))


def chung_reynolds(x):
    return np.sum(x**2) ** 2


def elliptic(x):
    n = len(x)
    return np.sum(10 ** (6 * np.arange(n) / (n - 1)) * x**2)


def bent_cigar(x):
    return x[0] ** 2 + 1e6 * np.sum(x[1:] ** 2)


def discus(x):
    return 1e6 * x[0] ** 2 + np.sum(x[1:] ** 2)


def step(x):
    return np.sum(np.floor(x + 0.5) ** 2)


def huber_sum(x, delta=0.5):
    return np.sum(np.where(np.abs(x) < delta, 0.5 * x**2, delta * (np.abs(x) - 0.5 * delta)))


def rastrigin_noncontinuous(x):
    y = np.where(np.abs(x) < 0.5, x, np.round(2 * x) / 2)
    return 10 * len(x) + np.sum(y**2 - 10 * np.cos(2 * np.pi * y))


def katsuura(x, terms=8):
    n = len(x)
    k = 2.0 ** np.arange(1, terms + 1)
    total = 1.0
    for i in range(n):
        t = k * x[i]
        total = total * (1 + (i + 1) * np.sum(np.abs(t - np.round(t)) / k)) ** (10 / n**1.2)
    return 10 / n**2 * total - 10 / n**2


def clipped_quadratic(x):
    return np.sum(np.clip(x, -1.0, 1.0) ** 2 + np.maximum(x, 0.5) * np.minimum(x, -0.5))


# ---------------------------------------------------------------------------
# Two dimensions (x[0], x[1])


def beale(x):
    a, b = x[0], x[1]
    return (1.5 - a + a * b) ** 2 + (2.25 - a + a * b**2) ** 2 + (2.625 - a + a * b**3) ** 2


def booth(x):
    return (x[0] + 2 * x[1] - 7) ** 2 + (2 * x[0] + x[1] - 5) ** 2


def matyas(x):
    return 0.26 * (x[0] ** 2 + x[1] ** 2) - 0.48 * x[0] * x[1]


def three_hump_camel(x):
    a, b = x[0], x[1]
    return 2 * a**2 - 1.05 * a**4 + a**6 / 6 + a * b + b**2


def six_hump_camel(x):
    a, b = x[0], x[1]
    return (4 - 2.1 * a**2 + a**4 / 3) * a**2 + a * b + (-4 + 4 * b**2) * b**2


def goldstein_price(x):
    a, b = x[0], x[1]
    first = 1 + (a + b + 1) ** 2 * (19 - 14 * a + 3 * a**2 - 14 * b + 6 * a * b + 3 * b**2)
    second = 30 + (2 * a - 3 * b) ** 2 * (18 - 32 * a + 12 * a**2 + 48 * b - 36 * a * b + 27 * b**2)
    return first * second


def himmelblau(x):
    return (x[0] ** 2 + x[1] - 11) ** 2 + (x[0] + x[1] ** 2 - 7) ** 2


def easom(x):
    return -np.cos(x[0]) * np.cos(x[1]) * np.exp(-((x[0] - np.pi) ** 2 + (x[1] - np.pi) ** 2))


def branin(x, a=1.0, b=5.1 / (4 * np.pi**2), c=5 / np.pi, r=6.0, s=10.0, t=1 / (8 * np.pi)):
    return a * (x[1] - b * x[0] ** 2 + c * x[0] - r) ** 2 + s * (1 - t) * np.cos(x[0]) + s


def bukin_6(x):
    return 100 * np.sqrt(np.abs(x[1] - 0.01 * x[0] ** 2)) + 0.01 * np.abs(x[0] + 10)


def cross_in_tray(x):
    inner = np.abs(100 - np.sqrt(x[0] ** 2 + x[1] ** 2) / np.pi)
    return -0.0001 * (np.abs(np.sin(x[0]) * np.sin(x[1]) * np.exp(inner)) + 1) ** 0.1


def drop_wave(x):
    r2 = x[0] ** 2 + x[1] ** 2
    return -(1 + np.cos(12 * np.sqrt(r2))) / (0.5 * r2 + 2)


def eggholder(x):
    a, b = x[0], x[1]
    return -(b + 47) * np.sin(np.sqrt(np.abs(a / 2 + (b + 47)))) - a * np.sin(np.sqrt(np.abs(a - (b + 47))))


def holder_table(x):
    return -np.abs(np.sin(x[0]) * np.cos(x[1]) * np.exp(np.abs(1 - np.sqrt(x[0] ** 2 + x[1] ** 2) / np.pi)))


def levy_13(x):
    a, b = x[0], x[1]
    return (
        np.sin(3 * np.pi * a) ** 2
        + (a - 1) ** 2 * (1 + np.sin(3 * np.pi * b) ** 2)
        + (b - 1) ** 2 * (1 + np.sin(2 * np.pi * b) ** 2)
    )


def schaffer_2(x):
    a, b = x[0], x[1]
    return 0.5 + (np.sin(a**2 - b**2) ** 2 - 0.5) / (1 + 0.001 * (a**2 + b**2)) ** 2


def schaffer_4(x):
    a, b = x[0], x[1]
    return 0.5 + (np.cos(np.sin(np.abs(a**2 - b**2))) ** 2 - 0.5) / (1 + 0.001 * (a**2 + b**2)) ** 2


def mccormick(x):
    return np.sin(x[0] + x[1]) + (x[0] - x[1]) ** 2 - 1.5 * x[0] + 2.5 * x[1] + 1


def bohachevsky_1(x):
    return x[0] ** 2 + 2 * x[1] ** 2 - 0.3 * np.cos(3 * np.pi * x[0]) - 0.4 * np.cos(4 * np.pi * x[1]) + 0.7


def shubert(x):
    i = np.arange(1, 6)
    return np.sum(i * np.cos((i + 1) * x[0] + i)) * np.sum(i * np.cos((i + 1) * x[1] + i))


def sawtooth_ridge(x):
    # A periodic ridge: the remainder of each coordinate, as NumPy's % takes it.
    return np.sum((x % 1.5) ** 2) + np.fmod(x[0] * x[1], 0.7)


# ---------------------------------------------------------------------------
# Fixed dimensions with data


def colville(x):
    x1, x2, x3, x4 = x[0], x[1], x[2], x[3]
    return (
        100 * (x1**2 - x2) ** 2
        + (x1 - 1) ** 2
        + (x3 - 1) ** 2
        + 90 * (x3**2 - x4) ** 2
        + 10.1 * ((x2 - 1) ** 2 + (x4 - 1) ** 2)
        + 19.8 * (x2 - 1) * (x4 - 1)
    )


HARTMANN3_A = np.array([[3.0, 10, 30], [0.1, 10, 35], [3.0, 10, 30], [0.1, 10, 35]])
HARTMANN3_P = 1e-4 * np.array([[3689, 1170, 2673], [4699, 4387, 7470], [1091, 8732, 5547], [381, 5743, 8828]])
HARTMANN_ALPHA = np.array([1.0, 1.2, 3.0, 3.2])


def hartmann_3(x):
    return -np.sum(HARTMANN_ALPHA * np.exp(-np.sum(HARTMANN3_A * (x - HARTMANN3_P) ** 2, axis=1)))


HARTMANN6_A = np.array(
    [
        [10, 3, 17, 3.5, 1.7, 8],
        [0.05, 10, 17, 0.1, 8, 14],
        [3, 3.5, 1.7, 10, 17, 8],
        [17, 8, 0.05, 10, 0.1, 14],
    ]
)
HARTMANN6_P = 1e-4 * np.array(
    [
        [1312, 1696, 5569, 124, 8283, 5886],
        [2329, 4135, 8307, 3736, 1004, 9991],
        [2348, 1451, 3522, 2883, 3047, 6650],
        [4047, 8828, 8732, 5743, 1091, 381],
    ]
)


def hartmann_6(x):
    inner = np.sum(HARTMANN6_A * (x - HARTMANN6_P) ** 2, axis=1)
    return -np.dot(HARTMANN_ALPHA, np.exp(-inner))


SHEKEL_BETA = 0.1 * np.array([1, 2, 2, 4, 4, 6, 3, 7, 5, 5])
SHEKEL_C = np.array(
    [
        [4.0, 1.0, 8.0, 6.0, 3.0, 2.0, 5.0, 8.0, 6.0, 7.0],
        [4.0, 1.0, 8.0, 6.0, 7.0, 9.0, 3.0, 1.0, 2.0, 3.6],
        [4.0, 1.0, 8.0, 6.0, 3.0, 2.0, 5.0, 8.0, 6.0, 7.0],
        [4.0, 1.0, 8.0, 6.0, 7.0, 9.0, 3.0, 1.0, 2.0, 3.6],
    ]
)


def shekel(x):
    return -np.sum(1 / (np.sum((x[:, None] - SHEKEL_C) ** 2, axis=0) + SHEKEL_BETA))


def quadratic_form(x):
    # A least-squares objective through a matrix product.
    a = np.array([[2.0, -1.0, 0.0], [-1.0, 2.0, -1.0], [0.0, -1.0, 2.0], [1.0, 1.0, 1.0]])
    r = a @ x - np.array([1.0, 0.0, 1.0, 2.0])
    return r @ r


CORPUS = [
    # name, function, dimension, low, high, plain object arrays
    ("sphere", sphere, 5, -5.12, 5.12, True),
    ("rosenbrock", rosenbrock, 6, -2.0, 2.0, True),
    ("rastrigin", rastrigin, 5, -5.12, 5.12, True),
    ("ackley", ackley, 5, -5.0, 5.0, True),
    ("griewank", griewank, 5, -10.0, 10.0, True),
    ("schwefel", schwefel, 4, 1.0, 400.0, True),
    ("levy", levy, 5, -10.0, 10.0, True),
    ("zakharov", zakharov, 5, -5.0, 10.0, True),
    ("dixon_price", dixon_price, 5, -3.0, 3.0, True),
    ("sum_squares", sum_squares, 5, -10.0, 10.0, True),
    ("trid", trid, 5, -25.0, 25.0, True),
    ("styblinski_tang", styblinski_tang, 5, -5.0, 5.0, True),
    ("michalewicz", michalewicz, 4, 0.5, 3.0, True),
    ("rotated_hyper_ellipsoid", rotated_hyper_ellipsoid, 5, -60.0, 60.0, True),
    ("sum_of_different_powers", sum_of_different_powers, 4, 0.1, 1.0, True),
    ("powell", powell, 8, -4.0, 5.0, True),
    ("perm_0_d_beta", perm_0_d_beta, 4, -4.0, 4.0, True),
    ("qing", qing, 5, -3.0, 3.0, True),
    ("alpine1", alpine1, 5, 0.5, 10.0, True),
    ("salomon", salomon, 5, -10.0, 10.0, True),
    ("quartic", quartic, 5, -1.28, 1.28, True),
    ("schwefel_2_22", schwefel_2_22, 5, 0.5, 10.0, True),
    ("schwefel_2_21", schwefel_2_21, 5, -10.0, 10.0, False),
    ("happy_cat", happy_cat, 4, -2.0, 2.0, True),
    ("exponential", exponential, 5, -1.0, 1.0, True),
    ("csendes", csendes, 4, 0.5, 1.0, True),
    ("deb1", deb1, 5, -1.0, 1.0, True),
    ("xin_she_yang_2", xin_she_yang_2, 4, 0.5, 2.0, True),
    ("chung_reynolds", chung_reynolds, 5, -10.0, 10.0, True),
    ("elliptic", elliptic, 5, -1.0, 1.0, True),
    ("bent_cigar", bent_cigar, 5, -1.0, 1.0, True),
    ("discus", discus, 5, -1.0, 1.0, True),
    ("step", step, 5, -5.0, 5.0, False),
    ("huber_sum", huber_sum, 6, -1.5, 1.5, False),
    ("rastrigin_noncontinuous", rastrigin_noncontinuous, 5, -2.0, 2.0, False),
    ("katsuura", katsuura, 3, 0.05, 1.0, False),
    ("clipped_quadratic", clipped_quadratic, 5, -2.0, 2.0, False),
    ("beale", beale, 2, -4.5, 4.5, True),
    ("booth", booth, 2, -10.0, 10.0, True),
    ("matyas", matyas, 2, -10.0, 10.0, True),
    ("three_hump_camel", three_hump_camel, 2, -5.0, 5.0, True),
    ("six_hump_camel", six_hump_camel, 2, -2.0, 2.0, True),
    ("goldstein_price", goldstein_price, 2, -2.0, 2.0, True),
    ("himmelblau", himmelblau, 2, -5.0, 5.0, True),
    ("easom", easom, 2, 1.0, 5.0, True),
    ("branin", branin, 2, -5.0, 10.0, True),
    ("bukin_6", bukin_6, 2, -14.0, -6.0, True),
    ("cross_in_tray", cross_in_tray, 2, 0.5, 10.0, True),
    ("drop_wave", drop_wave, 2, -5.12, 5.12, True),
    ("eggholder", eggholder, 2, -500.0, 500.0, True),
    ("holder_table", holder_table, 2, 0.5, 10.0, True),
    ("levy_13", levy_13, 2, -10.0, 10.0, True),
    ("schaffer_2", schaffer_2, 2, -10.0, 10.0, True),
    ("schaffer_4", schaffer_4, 2, -10.0, 10.0, True),
    ("mccormick", mccormick, 2, -1.5, 4.0, True),
    ("bohachevsky_1", bohachevsky_1, 2, -10.0, 10.0, True),
    ("shubert", shubert, 2, -5.12, 5.12, True),
    ("sawtooth_ridge", sawtooth_ridge, 2, -3.0, 3.0, True),
    ("colville", colville, 4, -10.0, 10.0, True),
    ("hartmann_3", hartmann_3, 3, 0.0, 1.0, True),
    ("hartmann_6", hartmann_6, 6, 0.0, 1.0, True),
    ("shekel", shekel, 4, 0.0, 10.0, True),
    ("quadratic_form", quadratic_form, 3, -2.0, 2.0, True),
]
