"""Plain numpy form of the label-free curve scores (excess-mass, mass-volume,
volume-at-level): every step as a whole-array numpy operation, one pass per
distinct score or level.  The native module is checked against it and measured
against it (bench/bench_label_free_metrics.py).

`em_curve` / `mv_curve` / `al_curve` take the scores directly; `em` / `mv` / `al`
are the whole scorers, drawing from numpy's global generator in the same order.
"""
import numpy as np
from sklearn.metrics import auc


def em_grid(volume_support):
    return np.arange(0, 100 / volume_support, 0.01 / volume_support)


def em_curve(s_X, s_unif, t, n_generated, volume_support):
    EM_t = np.zeros(t.shape[0])
    n_samples = s_X.shape[0]
    s_X_unique = np.unique(s_X)
    EM_t[0] = 1.0
    for u in s_X_unique:
        EM_t = np.maximum(EM_t, 1.0 / n_samples * (s_X > u).sum()
                          - t * (s_unif > u).sum() / n_generated * volume_support)
    return EM_t


def em_area(t, EM_t, t_max):
    amax = np.argmax(EM_t <= t_max) + 1
    if amax == 1:
        amax = -1
    return auc(t[:amax], EM_t[:amax])


def em(clf, X, lim_inf, lim_sup, n_features, n_generated, t_max):
    volume_support = (lim_sup - lim_inf).prod()
    t = em_grid(volume_support)
    unif = np.random.uniform(lim_inf, lim_sup, size=(n_generated, n_features))
    s_X = clf.predict(X)
    s_unif = clf.predict(unif)
    return em_area(t, em_curve(s_X, s_unif, t, n_generated, volume_support), t_max)


def mv_curve(s_X, s_unif, axis_alpha, n_generated, volume_support):
    n_samples = s_X.shape[0]
    s_X_argsort = s_X.argsort()
    mass = 0
    cpt = 0
    u = s_X[s_X_argsort[-1]]
    mv = np.zeros(axis_alpha.shape[0])
    for i in range(axis_alpha.shape[0]):
        while mass < axis_alpha[i]:
            cpt += 1
            u = s_X[s_X_argsort[-cpt]]
            mass = 1.0 / n_samples * cpt
        mv[i] = float((s_unif >= u).sum()) / n_generated * volume_support
    return mv


def mv(clf, X, lim_inf, lim_sup, n_features, n_generated, alpha_min, alpha_max):
    axis_alpha = np.arange(alpha_min, alpha_max, 0.0001)
    volume_support = (lim_sup - lim_inf).prod()
    unif = np.random.uniform(lim_inf, lim_sup, size=(n_generated, n_features))
    s_X = clf.predict(X)
    s_unif = clf.predict(unif)
    return auc(axis_alpha, mv_curve(s_X, s_unif, axis_alpha, n_generated, volume_support))


def al_curve(score_test, score_U, alphas, vol_tot_cube):
    offsets_p = np.percentile(score_test, 100 * (1 - alphas))
    return np.array([np.mean(score_U >= offset) for offset in offsets_p]) * vol_tot_cube


def al(clf, X, X_range, n_features, n_generated, alpha_min, alpha_max):
    U = np.zeros((n_generated, n_features))
    for l in range(n_features):
        U[:, l] = np.random.uniform(X_range[0, l], X_range[1, l], n_generated)
    score_U = clf.predict(U)
    score_test = clf.predict(X)
    vol_tot_cube = (X_range[1] - X_range[0]).prod()
    alphas = np.arange(alpha_min, alpha_max, 0.05)
    return auc(alphas, al_curve(score_test, score_U, alphas, vol_tot_cube))


# The cross-validation settings, with AL's box taken per feature from the data.
def em_cv(clf, x):
    return em(clf, x, x.min(), x.max(), x.shape[1], 10000, 0.9)


def mv_cv(clf, x):
    return mv(clf, x, x.min(), x.max(), x.shape[1], 10000, 0.9, 0.999)


def al_cv(clf, x):
    return al(clf, x, np.array([x.min(axis=0), x.max(axis=0)]), x.shape[1], 10000, 0.9, 0.999)
