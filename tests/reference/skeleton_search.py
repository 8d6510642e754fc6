"""The two-phase parent search in plain Python, written from its description:
the reference the native `mmpcBase` is checked against (order of the tests,
results and printed lines) and benchmarked against (search overhead).

`Search(tester, N, ...)` takes a tester that already holds the data.
"""
import itertools as it


class Search:
    def __init__(self, tester, N, phase1_alpha=0.2, K=2, tau_max=1, selected_variables=None,
                 selected_parents=None, verbosity=0):
        self.cond_ind_test = tester
        self.N = N
        self.phase1_alpha = phase1_alpha
        self.K = K
        self.tau_max = tau_max
        self.selected_variables = list(range(N)) if selected_variables is None else selected_variables
        self.selected_parents = selected_parents
        self.verbosity = verbosity

    def _pval(self, parent, target, cond, tau_max):
        try:
            return self.cond_ind_test.run_test(parent, target, cond, tau_max)
        except Exception as e:
            print("exception found: {}. skipping test.".format(e))
            return 1.0

    # ---- phase 1 ----
    def _assoc(self, parent, target, cond, alpha, tau_max):
        p = self._pval(parent, target, cond, tau_max)
        m = alpha if alpha < p else p
        return alpha - m

    def _minassoc(self, var, target, locCPC, alpha, tau_max):
        if len(locCPC) == 0:
            a = self._assoc(var, target, [], alpha, tau_max)
            if self.verbosity > 1:
                print("\t\t link X{} --> X{} , S: [], assoc: {}".format(var, target, a))
            return a
        m = self._minassocs[var] if self._minassocs[var] < alpha else alpha
        L = len(locCPC)
        lower = L - self.K - 1 if L - self.K - 1 > -1 else -1
        for s in range(L, lower, -1):
            if m == 0:
                return m
            for S in it.combinations(locCPC, s):
                if self.last_node_added not in S:
                    continue
                a = self._assoc(var, target, list(S), alpha, tau_max)
                if self.verbosity > 1:
                    print("\t\t link X{} --> X{} , S: {}, assoc: {}".format(var, target, list(S), a))
                if a < m:
                    m = a
        return m

    def _run_phase1_single(self, j, phase1_alpha, tau_max=1):
        nodes = self.selected_parents if self.selected_parents is not None else [n for n in range(self.N) if n != j]
        cpc = []
        self.last_node_added = None
        self._minassocs = dict((n, phase1_alpha) for n in nodes)
        while True:
            largest, chosen = 0, None
            for x in [n for n in nodes if n not in cpc]:
                a = self._minassoc(x, j, cpc, phase1_alpha, tau_max)
                self._minassocs[x] = a
                if a > largest:
                    largest, chosen = a, x
            if (largest > 0) & (chosen is not None):
                cpc.append(chosen)
                self.last_node_added = chosen
                if self.verbosity > 1:
                    print("Node X" + str(int(chosen)) + " added to candidate parents of X" + str(int(j)))
            else:
                break
        return {"parents": cpc, "minassocs": dict(self._minassocs)}

    def run_phase1(self, phase1_alpha, tau_max=1):
        if self.verbosity > 0:
            for line in ("#" * 26, "# Starting phase 1 of MMPC", "#" * 26, "\n\nParameters:"):
                print(line)
            if len(self.selected_variables) < self.N:
                print("selected_variables = %s" % self.selected_variables)
            print("independence test = %s" % self.cond_ind_test.measure + "\ntau_max = %d" % tau_max
                  + "\nphase1_alpha = %s" % phase1_alpha)
            print("\n")
        self.CPC = {}
        self.minassocs = {j: {} for j in self.selected_variables}
        for j in self.selected_variables:
            if self.verbosity > 0:
                print("\n## Variable %s" % j)
            res = self._run_phase1_single(j, tau_max=tau_max, phase1_alpha=phase1_alpha)
            self.CPC[j] = res["parents"]
            self.minassocs[j] = res["minassocs"]
            if self.verbosity > 0:
                print("#candidate parents of variable X%d after Phase 1:" % j)
                for parent in self.CPC[j]:
                    print("variable: " + str(int(parent)) + " minassoc=" + format(self.minassocs[j][parent], "f"))
                print("")
        return {"parents": dict(self.CPC), "minassocs": dict(self.minassocs)}

    # ---- phase 2 ----
    def _maxpval(self, parent, target, CPC, tau_max):
        if len(CPC) == 0:
            p = self._pval(parent, target, [], tau_max)
            if self.verbosity > 1:
                print("\t\t no link X{} --> X{} , S: [], pval: {}".format(parent, target, p))
            return p
        mx = 0.0
        S = ()
        for i in range(len(CPC), -1, -1):
            if mx == 1.0:
                if self.verbosity > 0:
                    print("\t\t no link X{} --> X{} , S: {}, pval: {}".format(parent, target, list(S), mx))
                return mx
            for S in it.combinations(CPC, i):
                p = self._pval(parent, target, [] if i == 0 else S, tau_max)
                if self.verbosity > 1:
                    print("\t\t no link X{} --> X{} , S: {}, pval: {}".format(parent, target, list(S), p))
                if p > mx:
                    mx = p
        return mx

    def _run_phase2_single(self, j, CPC, tau_max):
        n, count = len(CPC), 0
        pvalues = dict((c, 0.0) for c in CPC)
        while count < n:
            c = CPC.pop(0)
            pvalues[c] = self._maxpval(c, j, CPC, tau_max)
            if pvalues[c] == 1:
                del pvalues[c]
            else:
                CPC.append(c)
            count += 1
        return CPC, pvalues

    def run_phase2(self, tau_max=1):
        self.pvalues_of_edges, self.trimmed_CPC = {}, {}
        if self.verbosity > 0:
            for line in ("#" * 26, "# Starting phase 2 of MMPC", "#" * 26):
                print(line)
        for j in self.selected_variables:
            if self.verbosity > 0:
                print("## Variable $X^%d$" % j)
            parents, pvalues = self._run_phase2_single(j, list(self.CPC[j]), tau_max)
            self.trimmed_CPC[j], self.pvalues_of_edges[j] = parents, pvalues
            if self.verbosity > 0:
                for parent in parents:
                    print("p-value of no edge between X^" + str(int(parent)) + " --> X^" + str(int(j)) + " : "
                          + format(pvalues[parent], "f"))
        return {"parents": dict(self.trimmed_CPC), "pvalues": dict(self.pvalues_of_edges)}

    def fit(self):
        self.run_phase1(tau_max=self.tau_max, phase1_alpha=self.phase1_alpha)
        self.run_phase2(tau_max=self.tau_max)
        return self
