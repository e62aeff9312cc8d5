"""Run-time helpers of the generated gurobipy programs.

The Gurobi generator copies into each program the helpers it calls, with
the helpers and names those use in turn, from the part of this file below
the line that opens it. The limits there are written into a program from the
tolerances the generator is built with. Above that line stands what a
program has of its own (its imports and its model): here it lets the
helpers be imported and called on a model of the caller's.
"""
import math

try:
    import gurobipy as gp
    from gurobipy import GRB
except ImportError:  # the SciPy back end reads the texts below without gurobipy
    gp = GRB = None

# The model the helpers add to: a program makes its own, a caller sets it.
model = None
# What the program reports: a program has its own, a caller may set it.
results_container = {}
# The parameters the program sets whatever a gurobi.env says (name -> value):
# a program writes its own.
_vantel_pinned = {}


# ---- program text
# Reads of indexed data. A list holds the first index of its range at
# position 0: an index below that start is out of the declared domain, never
# an item counted from the end. In a constraint, an entry that keyed data lack
# reads as 0, an index outside the declared domain is an error.
def _vantel_pos(index, start, name):
    if index < start:
        raise _VantelIndexError(f'Index {index!r} for {name!r} is out of declared domain (below {start!r})')
    return index - start


def _vantel_get(container, key, name, *domains):
    try:
        return container[key]
    except Exception:
        pass
    if _vantel_outside(key, domains):
        raise _VantelKeyError(f'Index {key!r} for {name!r} is out of declared domain')
    _vantel_missing.setdefault(name, {})[key] = None
    return 0


# Failed reads said in words: str() of a KeyError is the repr of its key.
class _VantelKeyError(KeyError):
    def __str__(self):
        return str(self.args[0]) if self.args else ''


class _VantelIndexError(IndexError):
    pass


def _vantel_outside(key, domains):
    # Whether the key lies outside a declared domain (None: not known); one
    # index of several is outside when it is outside one of theirs.
    parts = zip(key, domains) if isinstance(key, tuple) and len(key) == len(domains) > 1 else (
        (key, d) for d in domains)
    return any(d is not None and k not in _vantel_members(d) for k, d in parts)


def _vantel_where(what, line):
    return f'{what} (line {line} of the model)' if line else what


def _vantel_refused(text):
    # A model outside the numbers the solvers hold, said in the model's terms:
    # the runner reports it as it stands, not as a failed read of the data.
    e = ValueError(text)
    e._vantel_numbers = True
    return e


def _vantel_subscripted(e):
    # What the subscript that raised e indexed, read off the instruction that
    # failed in the program's innermost frame: the value whose load the
    # subscript's two operands start with (walking back, the first point
    # where two values more are pushed than taken). None when not read.
    import dis
    try:
        tb = e.__traceback__
        own, at = tb.tb_frame.f_code.co_filename, None
        while tb is not None:
            if tb.tb_frame.f_code.co_filename == own:
                at = tb
            tb = tb.tb_next
        ins = list(dis.get_instructions(at.tb_frame.f_code))
        k = next(j for j, i in enumerate(ins) if i.offset == at.tb_lasti)
        if ins[k].opname != 'BINARY_SUBSCR' and not (ins[k].opname == 'BINARY_OP' and ins[k].argrepr == '[]'):
            return None
        pushed = 0
        for i in reversed(ins[:k]):
            pushed += dis.stack_effect(i.opcode, i.arg if i.opcode >= dis.HAVE_ARGUMENT else None, jump=False)
            if pushed >= 2:
                if i.opname not in ('LOAD_NAME', 'LOAD_GLOBAL') or not isinstance(i.argval, str):
                    return None
                return at.tb_frame.f_globals.get(i.argval)
    except Exception:  # noqa: BLE001 - an instruction this reading does not know: no answer
        return None
    return None


def _vantel_placed(e, label, line, reads=(), rows=False):
    # e, a failed read while a statement of the model was built, with the
    # statement's place: its label (None: it has none; '' the objective; a
    # declaration's name in a tuple) and
    # line. A bare KeyError of a subscript is said with what it missed, as far
    # as `reads` tell: (name, container, declaration line or None for a
    # variable, domains...) of each array the statement indexes there. Rows
    # (rows) read keyed data through the checked read, which raises no bare
    # KeyError: only data held as a list, by a set's positions, may.
    if getattr(e, '_vantel_placed', False):
        return e
    # label (name,): a declaration's
    what = ('the objective' if label == '' else 'a constraint' if label is None
            else f'the declaration of {label[0]!r}' if isinstance(label, tuple) else f'the constraint {label!r}')
    if isinstance(e, (_VantelKeyError, _VantelIndexError)):
        text = str(e)
    elif isinstance(e, KeyError):
        key = e.args[0] if e.args else None
        said = []
        held = _vantel_subscripted(e)
        if any(r[1] is held for r in reads):
            reads = [r for r in reads if r[1] is held]
        for name, container, decl, *domains in reads:
            if rows and decl is not None and isinstance(container, dict):
                continue
            if _vantel_outside(key, domains):
                shown = [f'{key!r} not in [{d.start}..{d.stop - 1}]' for d in domains
                         if isinstance(d, range) and len(domains) == 1]
                said.append(f'Index {key!r} for {name!r} is out of declared domain' +
                            (f' ({shown[0]})' if shown else ''))
            elif decl is not None and isinstance(container, dict):
                try:
                    container[key]
                except Exception:
                    said.append(_vantel_missing_text(name, [key], decl, True))
        text = '; or '.join(said) if said else f'The key {key!r} is missing'
    else:
        held = _vantel_subscripted(e)
        names = [r[0] for r in reads if r[1] is held] if held is not None else []
        text = (f'An index is outside the declared domain of {names[0]!r}' if len(names) == 1
                else f'An index is outside the declared domain of an array read there ({e})')
    placed = (_VantelKeyError if isinstance(e, KeyError) else _VantelIndexError)(
        f'In {_vantel_where(what, line)}: {text}')
    placed._vantel_placed = True
    return placed


# Keys that keyed data leave out and a constraint read as 0, by parameter, in
# the order met: the user is told once per parameter (_vantel_warn_missing).
_vantel_missing = {}


def _vantel_missing_text(name, keys, line, refused=False):
    # The one wording of that warning, and of the refusal of such a key read
    # anywhere else (refused: keys holds that one key); the SciPy back end
    # writes them too.
    where = f' (declared at line {line} of the model)' if line else ''
    if refused:
        key = repr(keys[0])
        return (f'The data give no value for key {key} of {name!r}{where}: a key left out of keyed data reads as 0 '
                f'only in a constraint. Hint: give {name!r} a value for {key} in the .dat file (0 where 0 is meant)')
    shown = ', '.join(repr(k) for k in keys[:10])
    if len(keys) > 10:
        shown += f' and {len(keys) - 10} more'
    which = f'key {shown}' if len(keys) == 1 else f'{len(keys)} keys ({shown})'
    return (f'The data give no value for {which} of {name!r}{where}: read as 0 in the constraints. '
            'Hint: give every key its value in the .dat file (0 where 0 is meant).')


def _vantel_warn_missing(lines):
    # lines: the declaration line of each parameter read through _vantel_get.
    import warnings
    try:
        from vantel import MissingDataWarning as category
    except ImportError:
        category = UserWarning
    for name, keys in _vantel_missing.items():
        warnings.warn(_vantel_missing_text(name, list(keys), lines.get(name, 0)), category, stacklevel=2)
    _vantel_missing.clear()


_vantel_sets = {}


def _vantel_members(d):
    # A set's elements hashed once; a range tests membership itself.
    if isinstance(d, range):
        return d
    got = _vantel_sets.get(id(d))
    if got is None or got[0] is not d:
        try:
            got = _vantel_sets[id(d)] = (d, frozenset(d))
        except TypeError:
            return d
    return got[1]


import fractions
import hashlib

_VANTEL_WHOLE_COEF = 1e-09
_VANTEL_MAX_WHOLE_SCALE = 1000000.0
_VANTEL_WHOLE_ABS = 1e-06
_VANTEL_MAX_WHOLE_COEF = 1000000000.0
_VANTEL_MAX_EXACT = 2 ** 53
_VANTEL_STRICT_MARGIN = 1e-05
_VANTEL_TRUTH_SPLIT = 0.5
_VANTEL_FEASIBILITY = 1e-07
_VANTEL_INFINITE = 1e+20
_VANTEL_NOISE_COEF = 1e-12
_VANTEL_DROPPED_COEF = 1e-09
_VANTEL_SMALLEST_COEF = 1e-06
_VANTEL_BIG_M = 10000.0
_VANTEL_PRESOLVE_COEF = 1000.0
_VANTEL_NAME_MAX = 255
_VANTEL_SHIFT_FROM = 100000.0
_VANTEL_COARSE = 4294967296.0
_VANTEL_CHECK_ABS = 1e-06
_VANTEL_CHECK_REL = 1e-09
_VANTEL_SIDE_ROUNDING = 9.094947017729282e-13
_VANTEL_NEGATED = {'<': '>=', '<=': '>', '>': '<=', '>=': '<'}
_vantel_bins = set()  # ids of the binaries made here (no type to read before an update)
_vantel_ones = {}  # id -> those fixed at 1, truths that always hold (held: an id is never another's)
_vantel_zeros = {}  # id -> those fixed at 0, truths that never hold (held alike)
_vantel_snapped = set()  # ids of whole rows whose coefficients were read as near fractions
_vantel_taken = set()  # names given by the helpers
_vantel_readable = {}  # a name written otherwise -> the model's own, where that is one to one
_vantel_empty = []  # why a declared domain holds no value (the model is then infeasible)


# Declared domains. The program reads those its generator could not decide
# (bounds from data, fractional literal bounds of integer variables): an
# integer variable's bounds are rounded inward to whole values (ceil the
# lower, floor the upper; a bound within the whole-number tolerance of one is
# that one), and a domain that holds no value leaves the model infeasible
# with a message naming the variable and its declaration's line.
def _vantel_domains(declared):
    model.update()
    for v, name, line in declared:
        keys, xs = ([None], [v]) if isinstance(v, gp.Var) else (list(v.keys()), list(v.values()))
        if not xs:
            continue
        lbs, ubs = model.getAttr('LB', xs), model.getAttr('UB', xs)
        integral = xs[0].VType != GRB.CONTINUOUS
        if integral:
            los = [lo if abs(lo) >= _VANTEL_INFINITE else _vantel_whole_side(lo, math.ceil) for lo in lbs]
            his = [hi if abs(hi) >= _VANTEL_INFINITE else _vantel_whole_side(hi, math.floor) for hi in ubs]
            model.setAttr('LB', xs, los)
            model.setAttr('UB', xs, his)
        else:
            los, his = lbs, ubs
        if _vantel_empty:
            continue
        for key, lo, hi in zip(keys, los, his):
            if lo > hi:
                what = name if key is None else name + '[' + ', '.join(map(repr, key if isinstance(key, tuple)
                                                                           else (key,))) + ']'
                at = '' if line is None else f' (line {line})'
                _vantel_empty.append(
                    f'The integer variable {what!r}{at} has no whole value between its bounds: rounded inward to '
                    f'whole values they are {lo!r} and {hi!r}, so the model is infeasible.' if integral else
                    f'The decision variable {what!r}{at} has the lower bound {lo!r} above its upper bound {hi!r}, '
                    'so the model is infeasible.')
                print(_vantel_empty[0])
                break


def _vantel_whole_side(v, to_whole):
    return float(round(v)) if _vantel_near_whole(v) else float(to_whole(v))


# Comparisons as rows. "e op 0" over a linear e is read as the solution
# check reads it: when every variable of e is integral and a factor k makes
# every coefficient whole, k * (e - c) is compared with whole thresholds
# (a strict side by 1); otherwise a strict side keeps a small margin.
def _vantel_near_whole(v):
    # measured from the number written: two units in the last place allow for its double's rounding
    return math.isfinite(v) and abs(v - round(v)) <= (min(_VANTEL_WHOLE_COEF * max(1.0, abs(v)), _VANTEL_WHOLE_ABS)
                                                      + 2.0 * math.ulp(v))


def _vantel_denominator(x):
    # The least q <= _VANTEL_MAX_WHOLE_SCALE with q * x whole, by the
    # convergents of x's continued fraction; 0 when there is none.
    x = abs(x)
    if not math.isfinite(x):
        return 0
    # Whether x is within the whole-number tolerance of some p / q, exactly:
    # in doubles 3 * 137438953471.33333 rounds to 412316860414.0, though the
    # number is 5e-6 from 412316860414 / 3. A number other than 0 is never
    # read as the whole number 0 (1e-9 is no whole number). Two units in the
    # last place allow for the double's rounding of the number written.
    eps = min(_VANTEL_WHOLE_COEF * max(1.0, x), _VANTEL_WHOLE_ABS) + 2.0 * math.ulp(x)

    def whole(q):
        v = fractions.Fraction(x) * q
        p = round(v)
        return p != 0 and abs(v - p) <= q * fractions.Fraction(eps)
    if x == 0.0 or whole(1):
        return 1
    rest, k1, k2 = x, 0, 1
    for _ in range(64):
        a = math.floor(rest)
        if k1 > 0 and a > _VANTEL_MAX_WHOLE_SCALE:
            return 0
        q = a * k1 + k2
        if q > _VANTEL_MAX_WHOLE_SCALE or q <= 0:
            return 0
        if whole(q):
            return q
        k1, k2 = q, k1
        frac = rest - a
        if frac < 1e-15:
            return 0
        rest = 1.0 / frac
        if not math.isfinite(rest) or rest > 1e15:
            return 0
    return 0


def _vantel_decimal_fraction(d):
    # (p, q) with q <= _VANTEL_MAX_WHOLE_SCALE the least denominator whose p / q
    # lies within the reading's distance of the fraction d, exactly; None when none does.
    x = abs(d)
    tol = min(fractions.Fraction(repr(_VANTEL_WHOLE_COEF)) * max(1, x), fractions.Fraction(repr(_VANTEL_WHOLE_ABS)))
    num, den, h1, h2, k1, k2 = x.numerator, x.denominator, 1, 0, 0, 1
    while den:
        a, r = divmod(num, den)
        h, k = a * h1 + h2, a * k1 + k2
        if k > _VANTEL_MAX_WHOLE_SCALE:
            return None
        if h and abs(x - fractions.Fraction(h, k)) <= tol:  # never a number other than 0 as 0
            return ((-h if d < 0 else h), k) if h <= _VANTEL_MAX_EXACT else None
        h2, h1, k2, k1 = h1, h, k1, k
        num, den = den, r
    return None


def _vantel_printed(v):
    # (e, d): the decimal the float v prints as (its repr), exactly, and the
    # power of ten of its last digit (-2 for 0.25, 16 for 1e+16).
    s = repr(v)
    m, _, x = s.partition('e')
    return -len(m.partition('.')[2]) + (int(x) if x else 0), fractions.Fraction(s)


def _vantel_written_sum(a, b):
    # a + b where it reaches 2**32 (below 2**53), as solve's lowering sums two
    # numbers there (tolerances' written_sum): the double nearest the sum of
    # the decimals they print as (each of at most 11 places), where their
    # doubles' sum, rounded twice, is another (17176869184.124998 + 3000000
    # is 17179869184.124998, nearest 17179869184.124996, not 17179869184.125).
    r = a + b
    if not (math.isfinite(r) and _VANTEL_COARSE <= abs(r) < _VANTEL_MAX_EXACT):
        return r
    return _vantel_decimal_sum(a, b, r)


def _vantel_written_side(a, b):
    # a + b for a row's two sides' constants, at any size below 2**53, as solve's lowering sums them
    # (tolerances' written_side): -0.6666666636 - 3e-09 is -0.6666666666, not -0.6666666666000001.
    r = a + b
    if not (math.isfinite(r) and abs(r) < _VANTEL_MAX_EXACT) or not a or not b:
        return r
    d = _vantel_decimal_sum(a, b, r)
    if abs(r) >= _VANTEL_COARSE:
        return d
    # below 2**32 only the doubles' rounding goes: the side reads as the same fraction (or none) either way
    # (999999.997999999 - 1000000 stays -0.0020000010263174772, not -0.002000001, 1e-9 from -1/500)
    return d if _vantel_rational(d) == _vantel_rational(r) else r


def _vantel_decimal_sum(a, b, r):
    # The double nearest the sum of the decimals a and b print as (each of at most 11 places), where
    # their doubles' sum r is another.
    ea, da = _vantel_printed(float(a))
    eb, db = _vantel_printed(float(b))
    if ea <= -12 or eb <= -12 or (isinstance(a, int) and float(a) != a) or (isinstance(b, int) and float(b) != b):
        return r
    exact = da + db
    return r if _vantel_printed(r)[1] == exact else float(exact)


def _vantel_rational(v):
    # v as a fraction (p, q), q the least denominator; None when there is none.
    # A float written with 1 to 11 decimals is read as the decimal it prints as,
    # by the convergents of that decimal: past _VANTEL_COARSE its double is
    # itself a fraction with a small (power of two) denominator, and below it
    # the double of 1.999999 lies within the reading's distance of
    # 1999997/999999 as well, which the convergents of the double meet first.
    if isinstance(v, float) and math.isfinite(v) and v != 0.0:
        e, d = _vantel_printed(v)
        if -12 < e < 0:
            return _vantel_decimal_fraction(d)
    q = _vantel_denominator(v)
    if q == 0:
        return None
    p = round(q * v)
    return (p, q) if abs(p) <= _VANTEL_MAX_EXACT else None


def _vantel_whole_form(coefs, cap=_VANTEL_MAX_WHOLE_COEF):
    # (k, [k * a / d for a in coefs], d) in whole numbers, exactly: k the least
    # factor within the limits, d the common divisor of the k * a, each k * a / d
    # at most cap in size; (0, None, 1) when there is none.
    k, fracs = 1, []
    for a in coefs:
        if a == 0.0:
            fracs.append((0, 1))
            continue
        r = _vantel_rational(a)
        if r is None:
            return 0, None, 1
        fracs.append(r)
        k = math.lcm(k, r[1])
        if k > _VANTEL_MAX_WHOLE_SCALE:
            return 0, None, 1
    whole = [p * (k // q) for p, q in fracs]
    d = math.gcd(*whole) or 1
    # the limit holds for the coefficients the row is written with
    whole = [v // d for v in whole]
    if any(abs(v) > cap for v in whole):
        return 0, None, 1
    return k, whole, d


def _vantel_truth_form(coefs):
    # The whole form of a comparison whose negation is written too (a
    # condition's truth, a row under a condition, a '!=') or that holds by a
    # margin (a strict side), as solve's lowering
    # reads it: _vantel_whole_form, or, where only _VANTEL_MAX_WHOLE_COEF stands
    # in its way and every coefficient is its fraction to within its double's
    # rounding (2147483648, not 0.9999999999), the form past that limit (no
    # larger than the row as written), its side then read as written:
    # (k, whole, d, written).
    k, whole, d = _vantel_whole_form(coefs)
    widest = max((abs(a) for a in coefs), default=0.0)
    if k > 0 or not widest > _VANTEL_MAX_WHOLE_COEF:
        return k, whole, d, False
    k, whole, d = _vantel_whole_form(coefs, min(widest, _VANTEL_MAX_EXACT))
    if k <= 0 or not _vantel_coefficients_exact(coefs, k, whole, d):
        return 0, None, 1, False
    return k, whole, d, True


def _vantel_coefficients_exact(coefs, k, whole, d):
    # Whether every coefficient is k / d times its whole one to within its double's rounding.
    F = fractions.Fraction
    ulps = 4 * F(1, 2 ** 53)
    return not any(v != 0.0 and abs(k * F(v) - d * w) > ulps * k * abs(F(v)) for v, w in zip(coefs, whole))


def _vantel_whole_scale(coefs):
    return float(_vantel_whole_form(coefs)[0])


def _vantel_is_fraction(c, r, rel=4 * fractions.Fraction(1, 2 ** 53)):
    # Whether c is the fraction r = (p, q) to within rel of its size (by
    # default its double's rounding).
    F = fractions.Fraction
    return abs(r[1] * F(c) - r[0]) <= rel * r[1] * abs(F(c))


def _vantel_off_fraction(c):
    # Whether c reads as a fraction but lies farther than _VANTEL_SIDE_ROUNDING
    # from it: a plain row's side then read as the double itself (3.000000001,
    # not 3), as solve's lowering reads it.
    r = _vantel_rational(c) if c else None
    return r is not None and not _vantel_is_fraction(c, r, fractions.Fraction(_VANTEL_SIDE_ROUNDING))


def _vantel_near_fraction(c):
    # Whether c is the fraction it reads as to within the rounding of arithmetic
    # on the data and the solver's tolerance (2.999999999999995 is 3): a side of
    # a form past the limit of whole coefficients is read as that fraction only then.
    r = _vantel_rational(c) if c else (0, 1)
    F = fractions.Fraction
    return r is not None and (c == 0 or _vantel_is_fraction(
        c, r, min(F(_VANTEL_SIDE_ROUNDING), F(_VANTEL_FEASIBILITY) / abs(F(c)))))


def _vantel_thresholds(c, k, d, written=False):
    # (ceil(k c / d), floor(k c / d)) exactly, c read as a fraction where it
    # is one (an int as itself, of any size); `written`: as the double itself.
    r = None if written else _vantel_rational(c)
    if r is not None:
        n, m = r[0] * k, r[1] * d
        return -(-n // m), n // m
    coarse = isinstance(c, float) and abs(c) >= _VANTEL_COARSE and 'e' not in repr(c)
    t = fractions.Fraction(repr(c) if coarse else c) * k / d
    return math.ceil(t), math.floor(t)


def _vantel_integral(x):
    if id(x) in _vantel_bins:
        return True
    try:
        vt = x.VType
    except AttributeError:
        # A variable added since the last update has no attributes yet.
        model.update()
        vt = x.VType
    return vt == GRB.BINARY or vt == GRB.INTEGER


def _vantel_constant(v):
    # The constant of a side: a number, or an expression's (0 for a variable).
    return v.getConstant() if isinstance(v, gp.LinExpr) else 0.0 if isinstance(v, gp.Var) else v


def _vantel_plain_numbers(*vs):
    # Whether every one is a plain number (no expression, no bool).
    return all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in vs)


def _vantel_plus(a, b, sign):
    # a + b (sign 1) or a - b (sign -1), its constant summed as solve's lowering
    # sums numbers past 2**32 (_vantel_written_sum) and numbers that cancel
    # (_vantel_folded_sum), not as Python's doubles.
    s = a + b if sign > 0 else a - b
    ca, cb, c = _vantel_constant(a), _vantel_constant(b), _vantel_constant(s)
    if not _vantel_plain_numbers(ca, cb, c):
        return s
    cb = cb if sign > 0 else -cb
    w = _vantel_written_sum(ca, cb)
    if w == c and _vantel_folds(ca, cb):
        f = _vantel_folded_sum(ca, cb)
        w = c if f is None else f
    if w == c:
        return s
    return w if isinstance(s, (int, float)) else s + (w - c)


def _vantel_exact(lhs, rhs):
    # lhs - rhs with its constant as Python holds it: a whole number past 2**53
    # exactly, where gurobipy holds the double nearest it; past 2**32 a sum of
    # decimals as written (_vantel_written_sum). A side with
    # variables holds its constant in gurobipy's double: past 2**53 that may
    # be another number (None: no row is written from it).
    def ground(v):
        if isinstance(v, gp.Var):
            return 0
        if isinstance(v, gp.LinExpr):
            c = v.getConstant()
            return fractions.Fraction(c) if abs(c) < _VANTEL_MAX_EXACT else None
        return fractions.Fraction(v)  # a number of the model or the data, as it is

    gl, gr = ground(lhs), ground(rhs)
    if gl is None or gr is None:
        return lhs - rhs, None
    c = gl - gr
    if c.denominator != 1 and _VANTEL_COARSE <= abs(c) < _VANTEL_MAX_EXACT:
        # past 2**32 the sum of the decimals written
        return lhs - rhs, _vantel_written_sum(float(gl), -float(gr))
    # A whole number as an int, any other number as the double that holds it
    # exactly (None when none does).
    return lhs - rhs, int(c) if c.denominator == 1 else float(c) if fractions.Fraction(float(c)) == c else None


def _vantel_side_fraction(v):
    # v as the fraction it is written as: a whole number as itself, any other
    # as the fraction _vantel_rational reads where v is that fraction to within
    # its double's rounding and written so (not 999999.997999999, which reads
    # as 999999.998); None where there is none.
    F = fractions.Fraction
    if isinstance(v, int) or (math.isfinite(v) and v == math.floor(v)):
        return F(int(v)) if abs(v) <= _VANTEL_MAX_EXACT else None
    r = _vantel_rational(v)
    return F(*r) if r is not None and _vantel_is_fraction(v, r) and _vantel_written_as(v, r, True) else None


def _vantel_folds(a, b):
    # Whether a + b is a fold of two numbers that cancel (tolerances' folds):
    # not both whole, and their sum below half the larger.
    def whole(v):
        return isinstance(v, int) or (math.isfinite(v) and v == math.floor(v))
    return bool(a) and bool(b) and not (whole(a) and whole(b)) and 2 * abs(a + b) < max(abs(a), abs(b))


def _vantel_folded_sum(a, b):
    # a + b for the constants of a comparison folded into its side, each read
    # as its fraction and summed exactly, as the double that reads as that sum
    # (its denominator within _VANTEL_MAX_WHOLE_SCALE); None where there is
    # none. As solve's lowering reads it: in doubles 1.000001 - 1 is
    # 9.99999999917733e-07, 8.2e-11 of its size off 1/10**6, which would read
    # as written and cut y = 1 off 1e-06*y + 1 <= 1.000001.
    fa, fb = _vantel_side_fraction(a), _vantel_side_fraction(b)
    if fa is None or fb is None:
        return None
    s = fa + fb
    if s.denominator > _VANTEL_MAX_WHOLE_SCALE or abs(s.numerator) > _VANTEL_MAX_EXACT:
        return None
    d = s.numerator / s.denominator
    if s.denominator == 1:
        return d
    r = _vantel_rational(d)
    return d if r is not None and fractions.Fraction(*r) == s else None


def _vantel_apart(lhs, rhs):
    # lhs - rhs, where the constants of both sides are numbers not both whole
    # whose difference cancels to below half the larger: with its constant
    # their folded sum (_vantel_folded_sum), as the pair _vantel_read takes, not
    # gurobipy's double of their difference, as solve's lowering reads it.
    e = lhs - rhs
    a, b = _vantel_constant(lhs), _vantel_constant(rhs)
    if not _vantel_plain_numbers(a, b) or not _vantel_folds(a, -b):
        return e
    c = _vantel_folded_sum(a, -b)
    return e if c is None else (e, c)


def _vantel_read(e, name=None, line=None, wide=False):
    # e as (coefficients, variables, constant, k, (whole coefficients, d,
    # written)): one coefficient per variable, k > 0 for the whole form (k * a /
    # d, exactly), its side read as written where `written`. A pair
    # (expression, its exact constant) gives that constant. name and line: the
    # constraint's, for the refusal. wide: the comparison's negation is written
    # too, or it is a strict side: read by _vantel_truth_form.
    exact = isinstance(e, tuple)
    if exact:
        e, c_exact = e
    if isinstance(e, gp.Var):
        a, xs, c = [1.0], [e], 0.0
    elif isinstance(e, gp.LinExpr):
        terms = {}
        for i in range(e.size()):
            x = e.getVar(i)
            t = terms.get(id(x))
            if t is None:
                terms[id(x)] = [x, e.getCoeff(i)]
            else:
                t[1] += e.getCoeff(i)
        kept = [t for t in terms.values() if t[1] != 0.0]
        a, xs, c = [t[1] for t in kept], [t[0] for t in kept], e.getConstant()
    else:
        a, xs, c = [], [], float(e)
    if not math.isfinite(c) or not all(math.isfinite(v) for v in a):
        what = _vantel_where('a comparison' if name is None else f'the constraint {name!r}', line)
        raise _vantel_refused(f'{what} reads a value that is not a finite number (NaN or infinity); rescale the '
                              'data or the model')
    if exact:
        c = c_exact
    k, whole, d, written = (0, None, 1, False) if not all(_vantel_integral(x) for x in xs) else (
        _vantel_truth_form(a) if wide else (*_vantel_whole_form(a), False))
    return a, xs, c, k, (whole, d, written)


def _vantel_side(r, op, name=None, truth=False, line=None, decide=False):
    # "e op 0" (op '<', '<=', '>', '>=' or '==') as a row (t, sense, rhs, k, c,
    # whole), t = k * (e - c) over e's variables; True or False when no
    # variable is left to decide it, or (decide) when the box of its
    # variables does, as solve's lowering decides it.
    a, xs, c, k, (wa, d, written) = r
    # name: the constraint's, or (truth) the binary's whose comparison this is
    what = _vantel_where('a comparison' if name is None else f'the comparison of {name!r}' if truth
                         else f'the constraint {name!r}', line)
    if (written and isinstance(c, int) and float(c) != c
            and max(map(abs, _vantel_thresholds(-c, k, d, written=True))) > _VANTEL_MAX_EXACT):
        # A form past the limit of whole coefficients is none where its thresholds pass 2**53 and no double
        # holds its side (refused as such below); where one does, its threshold is refused as past 2**53, as
        # its doubles there would be 4 apart and more. Past 1e20, where the solver reads either number as no
        # bound, the threshold is refused so too, as solve's lowering refuses it.
        if abs(c) >= _VANTEL_INFINITE:
            raise _vantel_refused(f'{what} compares integer variables with {-c!r}: its whole threshold (after '
                                  'scaling to whole coefficients) is past 2**53, where the solver holds no whole '
                                  'number exactly: rescale the data or bound its sides below 2**53')
        k = 0
    for v, x in zip(a, xs):
        _vantel_small(what, v, x)
    if c is None or (isinstance(c, int) and not float(c) == c and k <= 0 and abs(c) < _VANTEL_INFINITE):
        raise _vantel_refused(f'{what} compares with a whole number past 2**53 that no double holds exactly, or '
                              'with a number computed from one: the solver would compare with another number. '
                              'Rescale the data or keep its whole numbers below 2**53')
    whole = k > 0
    if whole:
        lo, hi = _vantel_thresholds(-c, k, d, written=written and not _vantel_near_fraction(-c))
        if op == '==' and lo != hi:
            return False
        # The threshold written, exactly; past 2**53 the solver holds no whole number exactly.
        t = lo - 1 if op == '<' else hi if op in ('<=', '==') else hi + 1 if op == '>' else lo
        if abs(t) > _VANTEL_MAX_EXACT:
            raise _vantel_refused(f'{what} compares integer variables with {-c!r}: its whole threshold {t!r} '
                                  '(after scaling to whole coefficients) is past 2**53, where the solver holds no '
                                  'whole number exactly: rescale the data or bound its sides below 2**53')
        decided = _vantel_decided_whole(wa, xs, op, t) if decide and xs else None
        if decided is not None:
            return decided
        rhs = float(t)
        coefs = [float(v) for v in wa]
        snapped = any(fractions.Fraction(v) != fractions.Fraction(w * d, k) for v, w in zip(a, wa))
        k = k / d
    else:
        k = 1.0
        # The margin per unit of the largest coefficient on a continuous variable.
        m = _VANTEL_STRICT_MARGIN * max([1.0] + [abs(v) for v, x in zip(a, xs) if not _vantel_integral(x)])
        decided = _vantel_decided(a, xs, c, op, m) if decide and xs else None
        if decided is not None:
            return decided
        rhs = -c - m if op == '<' else -c + m if op == '>' else -c
        if op in ('<', '>'):
            if not _vantel_margin_holds(-c, rhs, m):
                raise _vantel_refused(_vantel_margin_lost(what, -c, m))
            rhs = _vantel_margin_printed(-c, rhs, m)
        coefs = a
    sense = '<=' if op in ('<', '<=') else '>=' if op in ('>', '>=') else '=='
    if not xs:
        return 0.0 <= rhs if sense == '<=' else 0.0 >= rhs if sense == '>=' else rhs == 0.0
    t = gp.LinExpr(coefs, xs)
    if whole and snapped:
        _vantel_snapped.add(id(t))
    return t, sense, rhs, k, c, whole


def _vantel_box(xs):
    # The variables' (LB, UB).
    try:
        return [(x.LB, x.UB) for x in xs]
    except AttributeError:  # a variable added since the last update has no attributes yet
        model.update()
        return [(x.LB, x.UB) for x in xs]


def _vantel_decided(a, xs, c, op, m):
    # True or False where "e op 0" reads so at every point of its variables'
    # box, as solve's lowering and check read it (the side split at half the
    # margin), None otherwise: the rows of both sides would cut the points
    # between them (2147483648*y <= -2147483648.000001 at y = -1 is 1e-6 past
    # its threshold, which reads as holding, and neither row holds there).
    # The box's ends are summed exactly.
    F = fractions.Fraction
    bounds = _vantel_box(xs)
    lo = hi = F(c)
    for v, (lb, ub) in zip(a, bounds):
        if not (abs(lb) < _VANTEL_INFINITE and abs(ub) < _VANTEL_INFINITE):
            return None
        ends = (F(v) * F(lb), F(v) * F(ub))
        lo, hi = lo + min(ends), hi + max(ends)
    h = F(_VANTEL_TRUTH_SPLIT * m)
    if op == '<=':
        return True if hi < h else False if lo >= h else None
    if op == '<':
        return True if hi <= -h else False if lo > -h else None
    if op == '>=':
        return True if lo > -h else False if hi <= -h else None
    if op == '>':
        return True if lo >= h else False if hi < h else None
    return True if -h < lo and hi < h else False if lo >= h or hi <= -h else None


def _vantel_decided_whole(wa, xs, op, t):
    # True or False where the whole form "sum(wa * x) op t" (t the threshold
    # written) reads so at every point of its variables' whole box, exactly,
    # as solve's lowering decides it; None otherwise. Its rows would otherwise
    # reach values past 2**53 that the box never gives (1000000*x != 2*y over
    # x near 2**37), which Gurobi has not held.
    span = _vantel_span(wa, _vantel_box(xs))
    if span is None:
        return None
    lo, hi = span
    if op in ('<', '<='):
        return True if hi <= t else False if lo > t else None
    if op in ('>', '>='):
        return True if lo >= t else False if hi < t else None
    return True if lo == hi == t else False if t < lo or t > hi else None


def _vantel_margin_holds(r, moved, m):
    # The threshold r moved by the margin m stays apart from r in doubles: by
    # more than the half of the margin where the check splits the two sides
    # and the solver's tolerance (the rule of the tolerances header).
    return abs(moved - r) > _VANTEL_TRUTH_SPLIT * m + _VANTEL_FEASIBILITY


def _vantel_margin_printed(r, moved, m):
    # A side moved over columns shifted to start at zero is read as the decimal
    # it prints (as the shift reads it): near 5e10 -47960468134.0853729 prints as
    # -47960468134.08537, 5e-06 from the threshold -47960468134.085365, on the
    # split. The next double away from r where that decimal holds the margin too.
    F = fractions.Fraction
    away = math.copysign(math.inf, moved - r)
    while abs(F(repr(moved)) - F(repr(r))) <= F(_VANTEL_TRUTH_SPLIT * m + _VANTEL_FEASIBILITY):
        moved = math.nextafter(moved, away)
    return moved


def _vantel_margin_lost(what, threshold, m):
    gap = math.nextafter(abs(threshold), math.inf) - abs(threshold)
    return (f'{what} cannot hold its strict side apart from its threshold in double precision: the side holds by '
            f'the margin {m!r}, and next to a threshold of size {abs(threshold)!r} doubles are {gap!r} apart, so the '
            'side would close onto the threshold. Rescale the data (larger units)')


def _vantel_small(what, coef, v):
    # Refuses a row coefficient the solvers cannot hold (the rule of the
    # tolerances header): past _VANTEL_NOISE_COEF (the rounding of terms that
    # cancel) and below _VANTEL_SMALLEST_COEF, where the row tolerance lets the
    # variable pass the row by more than 0.1 (HiGHS ignores the coefficient
    # at _VANTEL_DROPPED_COEF or less).
    size = abs(coef)
    if not _VANTEL_NOISE_COEF < size < _VANTEL_SMALLEST_COEF:
        return
    integral = _vantel_integral(v)
    what = f'{what} has the coefficient {coef!r} on {"the integer variable " if integral else ""}{v.VarName!r}: '
    rescale = (' Rescale the data (smaller units for the row) so that its coefficients are at least '
               f'{_VANTEL_SMALLEST_COEF!r}')
    if size <= _VANTEL_DROPPED_COEF:
        raise _vantel_refused(f'{what}the solvers ignore coefficients of size {_VANTEL_DROPPED_COEF!r} or less, '
                              'and would solve another row.' + rescale)
    raise _vantel_refused(f'{what}the solvers hold a row to {_VANTEL_FEASIBILITY!r}, which lets {v.VarName!r} pass '
                          f'it by {_VANTEL_FEASIBILITY / size!r}'
                          + (f' (one unit of it moves the row by only {size!r}: too little for the solvers to tell its '
                             'values apart).' if integral else '.') + rescale)


def _vantel_reach(what, a, xs):
    # Refuses a comparison of a logical constraint (a truth, a conditional
    # row, a strict side) whose terms span _VANTEL_INFINITE over their
    # variables' bounds (the rule of the tolerances header): the solvers read
    # such numbers as infinite, and Gurobi has answered an indicator over
    # them wrong. The span, not the size: columns far from zero are shifted.
    span = 0.0
    for v, (lb, ub) in zip(a, _vantel_box(xs)):
        if abs(lb) < _VANTEL_INFINITE and abs(ub) < _VANTEL_INFINITE:
            span += abs(v) * (ub - lb)
    if not span < _VANTEL_INFINITE:
        raise _vantel_refused(f'{what} compares terms that span {span!r} over the bounds of their variables: the '
                              f'solvers read numbers of {_VANTEL_INFINITE!r} or more as infinite and cannot hold '
                              "such a comparison. Rescale the data (larger units) or tighten the variables' bounds")


def _vantel_scales(m):
    # The rows of a model hold no coefficient _vantel_small refuses.
    if m.NumConstrs == 0:
        return
    try:
        a = m.getA().tocoo()
    except ImportError:  # gurobipy hands the matrix over through SciPy: row by row without it
        for c in m.getConstrs():
            row = m.getRow(c)
            for i in range(row.size()):
                _vantel_small(f'the constraint {c.ConstrName!r}', row.getCoeff(i), row.getVar(i))
        return
    size = abs(a.data)
    small = ((size > _VANTEL_NOISE_COEF) & (size < _VANTEL_SMALLEST_COEF)).nonzero()[0]
    if not len(small):
        return
    vs, cs = m.getVars(), m.getConstrs()
    for k in small:
        _vantel_small(f'the constraint {cs[int(a.row[k])].ConstrName!r}', float(a.data[k]), vs[int(a.col[k])])


def _vantel_constr(row):
    t, sense, rhs = row[0], row[1], row[2]
    return t <= rhs if sense == '<=' else t >= rhs if sense == '>=' else t == rhs


# Logical forms. A truth is 0, 1, a binary variable that is 1 exactly when its
# condition holds, or, as the condition of an implication, 1 minus one (a
# negation that may be a term of a comparison is a binary of its own). lo and hi bound e over the variables'
# bounds (None when open): a row over whole t whose interval gives an M that
# the integrality tolerance cannot open is a big-M row, any other row an
# indicator constraint.
def _vantel_key(base, *key):
    # base[1,a] for the loop values 1 and 'a'; a tuple value joins its items.
    if not key:
        return base
    parts = [str(i) for k in key for i in (k if isinstance(k, tuple) else (k,))]
    return base + '[' + ','.join(parts) + ']'


def _vantel_named(name, suffix):
    # The suffix goes before the loop values: base_p[1,a].
    at = name.find('[')
    return name + suffix if at < 0 else name[:at] + suffix + name[at:]


def _vantel_const(e):
    # The number e is when it holds no variable but truths that always hold, else None.
    if isinstance(e, (int, float)):
        return e
    if isinstance(e, gp.Var):
        return _vantel_fixed(e)
    if isinstance(e, gp.LinExpr):
        fixed = [_vantel_fixed(e.getVar(i)) for i in range(e.size())]
        if None not in fixed:
            return e.getConstant() + sum(e.getCoeff(i) * v for i, v in enumerate(fixed))
    return None


def _vantel_fixed(x):
    # 1 or 0 for a truth the helpers fixed at that value, else None.
    return 1 if _vantel_ones.get(id(x)) is x else 0 if _vantel_zeros.get(id(x)) is x else None


def _vantel_one(name):
    # A truth that always holds, as a binary fixed at 1 (the logical helpers
    # read it as 1): as the number 1, gurobipy would sum it into the side of a
    # comparison it is a term of in doubles, and 1 - 1.000002 then reads as
    # -1/499999, not -1/500000.
    z = model.addVar(lb=1.0, vtype=GRB.BINARY, name=_vantel_vname(name))
    _vantel_bins.add(id(z))
    _vantel_ones[id(z)] = z
    return z


def _vantel_zero(name):
    # A comparison its box decides false, as a binary fixed at 0 (read as 0):
    # as the number 0 it would leave the terms of a comparison it is a term
    # of, and 2147483647*z + (x < 0) would read as 2147483647*z, whole, its
    # side -6442450941.000001 as the fraction -6442450941, not as written.
    z = model.addVar(ub=0.0, vtype=GRB.BINARY, name=_vantel_vname(name))
    _vantel_bins.add(id(z))
    _vantel_zeros[id(z)] = z
    return z


def _vantel_binary(name):
    z = model.addVar(vtype=GRB.BINARY, name=_vantel_vname(name))
    _vantel_bins.add(id(z))
    return z


def _vantel_when(b, val, row, lo, hi, name):
    # b == val forces the row.
    name = _vantel_cname(name)
    if row is True:
        return
    if row is False:
        model.addConstr(b == 1 - val, name=name)
        return
    t, sense, rhs, k, c, whole = row
    if whole and lo is not None and hi is not None:
        # M comes from the whole form itself, exactly, over the columns' bounds:
        # the interval of e holds the coefficients as written (0.9999999999 for
        # the 1 the row holds) and is summed in doubles, which past 2**53 lose
        # the units that decide whether the row is needed at all (3*x <=
        # 27021597764222960 over x near 2**53). Where a column's bound is open
        # the interval (which rows may bound) serves, but not for a form read
        # from near fractions.
        span = _vantel_whole_span(t)
        r = int(rhs)  # a whole threshold within 2**53
        if span is not None:
            up = span[1] - r if sense != '>=' else 0
            down = r - span[0] if sense != '<=' else 0
        elif id(t) in _vantel_snapped:
            up = down = math.inf
        else:
            up = k * (hi - c) - rhs if sense != '>=' else 0.0
            down = rhs - k * (lo - c) if sense != '<=' else 0.0
        if max(up, down) <= _VANTEL_BIG_M:
            off = 1 - b if val else b
            if up > 0:
                model.addConstr(t <= rhs + up * off, name=name)
            if down > 0:
                model.addConstr(t >= rhs - down * off, name=name)
            return
    _vantel_indicator(b, val, row, name)


def _vantel_whole_span(t):
    # (least, greatest) of t, whole coefficients over integral variables, on
    # their bounds, in whole numbers; None when a bound is open.
    try:
        bounds = [(t.getVar(i).LB, t.getVar(i).UB) for i in range(t.size())]
    except AttributeError:
        # A variable added since the last update has no attributes yet.
        model.update()
        bounds = [(t.getVar(i).LB, t.getVar(i).UB) for i in range(t.size())]
    return _vantel_span([int(t.getCoeff(i)) for i in range(t.size())], bounds)


def _vantel_span(ws, bounds):
    # (least, greatest) of whole coefficients ws over integral variables on
    # their bounds, in whole numbers; None when a bound is open.
    least = greatest = 0
    for a, (lb, ub) in zip(ws, bounds):
        if not (abs(lb) < _VANTEL_INFINITE and abs(ub) < _VANTEL_INFINITE):
            return None
        ends = (a * _vantel_whole_int(lb, math.ceil), a * _vantel_whole_int(ub, math.floor))
        least, greatest = least + min(ends), greatest + max(ends)
    return least, greatest


def _vantel_whole_int(v, to_whole):
    return round(v) if _vantel_near_whole(v) else to_whole(v)


def _vantel_indicator(b, val, row, name):
    # Gurobi's presolve has been seen to cut feasible points off models whose
    # indicator constraints have coefficients of a thousand or more, reporting
    # OPTIMAL at a worse objective: such a model is solved without it (which
    # costs much on others, so they keep it).
    t = row[0]
    if model.Params.Presolve != 0 and any(abs(t.getCoeff(i)) >= _VANTEL_PRESOLVE_COEF for i in range(t.size())):
        model.Params.Presolve = 0
    model.addGenConstrIndicator(b, val, _vantel_constr(row), name=name)


def _vantel_truth(e, op, lo, hi, name, sides=3, line=None):
    # The truth of "e op 0". sides: 1 writes that it is 1 only where the
    # comparison holds, 2 that it is 0 only where it fails, 3 both (a use
    # that only gains from a larger truth needs 1, from a smaller one 2).
    r = _vantel_read(e, wide=True)
    _vantel_reach(_vantel_where(f'the comparison of {name!r}', line), r[0], r[1])
    on = _vantel_side(r, '==' if op == '!=' else op, name, True, line, decide=True)
    if on is True or on is False:
        return _vantel_one(name) if on != (op == '!=') else _vantel_zero(name)
    z = _vantel_binary(name)
    if op in ('==', '!='):
        # e == 0, e > 0 (p) or e < 0 (q). The '!=' truth is a binary of its
        # own, not 1 minus the '==' one: a comparison with that truth among
        # its terms would sum the 1 into its side in doubles (2 + 1e-06 is the
        # double of 2.000001, which reads as 1999999/999999).
        ne = op == '!='
        if sides & (2 if ne else 1):
            _vantel_when(z, 0 if ne else 1, on, lo, hi, _vantel_named(name, '_eq'))
        if sides & (1 if ne else 2):
            p, q = _vantel_binary(_vantel_named(name, '_p')), _vantel_binary(_vantel_named(name, '_q'))
            model.addConstr(p + q == z if ne else z + p + q == 1, name=_vantel_cname(_vantel_named(name, '_pick')))
            _vantel_when(p, 1, _vantel_side(r, '>', name, True, line, decide=True), lo, hi,
                         _vantel_named(name, '_above'))
            _vantel_when(q, 1, _vantel_side(r, '<', name, True, line, decide=True), lo, hi,
                         _vantel_named(name, '_below'))
    else:
        if sides & 1:
            _vantel_when(z, 1, on, lo, hi, _vantel_named(name, '_on'))
        if sides & 2:
            _vantel_when(z, 0, _vantel_side(r, _VANTEL_NEGATED[op], name, True, line, decide=True), lo, hi,
                         _vantel_named(name, '_off'))
    return z


def _vantel_not(t, name):
    # 1 - t, as a binary of its own where t holds a variable: a comparison
    # with the negation among its terms would sum the 1 into its side in
    # doubles (2 + 1e-06 is the double of 2.000001, which reads as
    # 1999999/999999).
    c = _vantel_const(t)
    if c is not None:
        return _vantel_zero(name) if c else _vantel_one(name)
    z = _vantel_binary(name)
    model.addConstr(z + t == 1, name=_vantel_cname(_vantel_named(name, '_is')))
    return z


def _vantel_term(t, name):
    # A truth that may be a number (a ground condition, `true`), as
    # _vantel_one and _vantel_zero give it, where it is decided.
    if isinstance(t, (int, float)):
        return _vantel_one(name) if t else _vantel_zero(name)
    return t


def _vantel_and(a, b, name):
    for x, y in ((a, b), (b, a)):
        c = _vantel_const(x)
        if c is not None:
            return _vantel_term(y, name) if c else _vantel_zero(name)
    z = _vantel_binary(name)
    model.addConstr(z <= a, name=_vantel_cname(_vantel_named(name, '_l')))
    model.addConstr(z <= b, name=_vantel_cname(_vantel_named(name, '_r')))
    model.addConstr(z >= a + b - 1, name=_vantel_cname(_vantel_named(name, '_both')))
    return z


def _vantel_or(a, b, name):
    for x, y in ((a, b), (b, a)):
        c = _vantel_const(x)
        if c is not None:
            return _vantel_one(name) if c else _vantel_term(y, name)
    z = _vantel_binary(name)
    model.addConstr(z >= a, name=_vantel_cname(_vantel_named(name, '_l')))
    model.addConstr(z >= b, name=_vantel_cname(_vantel_named(name, '_r')))
    model.addConstr(z <= a + b, name=_vantel_cname(_vantel_named(name, '_either')))
    return z


def _vantel_literal(t, var):
    # t as (binary, the value it has when t is 1), or (None, t) for a number;
    # any other truth is tied to a new binary var_if.
    c = _vantel_const(t)
    if c is not None:
        return None, c
    if isinstance(t, gp.Var):
        return t, 1
    if t.size() == 1 and t.getCoeff(0) == 1 and t.getConstant() == 0:
        return t.getVar(0), 1
    if t.size() == 1 and t.getCoeff(0) == -1 and t.getConstant() == 1:
        return t.getVar(0), 0
    b = _vantel_binary(_vantel_named(var, '_if'))
    model.addConstr(b == t, name=_vantel_cname(_vantel_named(var, '_if_is')))
    return b, 1


def _vantel_imply(t, e, op, lo, hi, var, name, line=None):
    # t == 1 forces "e op 0"; '!=' holds by one of its strict sides, picked
    # by the binaries var_p and var_q. line: the constraint's, for a refusal.
    b, val = _vantel_literal(t, var)
    r = _vantel_read(e, name, line, wide=b is not None or op in ('<', '>', '!='))
    if b is not None or val and op not in ('<=', '>=', '=='):
        # not a row of its own: a conditional one, or a strict side's and '!=''s
        _vantel_reach(_vantel_where(f'the constraint {name!r}', line), r[0], r[1])
    name = _vantel_cname(name)
    if b is None and not val:
        # Never forced (its condition never holds), yet refused where solve refuses its coefficients.
        for v, x in zip(r[0], r[1]):
            _vantel_small(_vantel_where(f'the constraint {name!r}', line), v, x)
        return
    # The box decides a strict side, a '!=' or a conditional comparison, which
    # the check reads split at half its margin; a stated '<=', '>=' or '=='
    # is read within the check's tolerance, whatever its margin: its row stays.
    decide = b is not None or op in ('<', '>', '!=')
    if op != '!=':
        row = _vantel_side(r, op, name, line=line, decide=decide)
        if b is not None:
            _vantel_when(b, val, row, lo, hi, name)
        elif row is False:
            model.addConstr(gp.LinExpr() >= 1, name=name)
        elif row is not True:
            model.addConstr(_vantel_constr(row), name=name)
        return
    above = _vantel_side(r, '>', name, line=line, decide=decide)
    below = _vantel_side(r, '<', name, line=line, decide=decide)
    if above is True or below is True:
        return
    if above is False and below is False:
        model.addConstr(gp.LinExpr() >= 1 if b is None else b == 1 - val, name=name)
        return
    p, q = _vantel_binary(_vantel_named(var, '_p')), _vantel_binary(_vantel_named(var, '_q'))
    model.addConstr(p + q == (1 if b is None else b if val else 1 - b), name=name)
    _vantel_when(p, 1, above, lo, hi, _vantel_named(var, '_above'))
    _vantel_when(q, 1, below, lo, hi, _vantel_named(var, '_below'))


def _vantel_held_apart(e, op, lo, hi, name, line=None):
    # A strict condition written as its contrapositive (its negation's row
    # alone) is refused where doubles lose its margin, as solve refuses it,
    # unless the box decides it; a '!=' by both its sides.
    r = _vantel_read(e, name, line, wide=True)
    for side in ('<', '>') if op == '!=' else (op,):
        _vantel_side(r, side, _vantel_cname(name), line=line, decide=True)


def _vantel_finite(e, name, line):
    # One side of a row (name None: the objective), refused when a coefficient
    # or its constant is not a finite number: Gurobi drops a NaN term without a
    # word and refuses an infinite one without naming the row or its line.
    if isinstance(e, gp.LinExpr):
        values = [e.getConstant()] + [e.getCoeff(i) for i in range(e.size())]
    elif isinstance(e, float):
        values = [e]
    else:
        return e
    bad = next((v for v in values if not math.isfinite(v)), None)
    if bad is not None:
        what = 'The objective' if name is None else f'The constraint {name!r}'
        part = 'constant' if name is None else 'side'
        raise _vantel_refused(f'{_vantel_where(what, line)} has a coefficient or {part} that is not a finite number '
                              f'({bad!r}); rescale the data or the model')
    return e


def _vantel_snaps_exactly(r):
    # Whether the whole form of a read row is that row to within its doubles'
    # rounding, as the check reads plain rows (a few units in the last place).
    a, _, c, k, (wa, d, _) = r
    if k <= 0 or not _vantel_coefficients_exact(a, k, wa, d):
        return False
    q = _vantel_rational(c) if c else None
    if q is None:
        return True
    return _vantel_is_fraction(c, q) and _vantel_written_as(c, q)


def _vantel_written_as(c, r, strict=False):
    # Whether the decimal c is written with is the fraction r = (p, q) it reads
    # as, or no fraction with a small denominator at all: it may be another
    # fraction its double holds as well (-999999.000003 and -(999999 +
    # 1/333333); -6442450940.999999 reads as -6442450941), and which one a
    # side means decides whether a whole point holds it. strict: it must be
    # that fraction (a number folded into a side: 5999999.599999999 is not
    # 5999999.6, though its double lies within a unit in its last place).
    F = fractions.Fraction
    written = F(repr(c)) if isinstance(c, float) else None
    if written is None or written.denominator == 1 or (
            not strict and written.denominator > _VANTEL_MAX_WHOLE_SCALE):
        return True
    return written == F(r[0], r[1])


def _vantel_row(lhs, op, rhs, name, line):
    # A stated '<=', '>=' or '==' row, its sides checked finite, written as it
    # is. Over integer variables, where its right-hand side is no whole number
    # or is large enough that a whole form's thresholds may pass 2**53, it is
    # written as its whole form, exactly, as solve reads it: refused where a
    # threshold passes 2**53, and an equality no whole point holds is a row
    # none does; a small one only where its whole form is the row its doubles
    # write (0.1*x <= 0.3 is x <= 3, 1.0000000001*x >= 1000000000.05 is read
    # as written). Written as it is, the solver holds it to 1e-7: u + 2e-9 == y
    # held at u = y, and 0.3333333333*x >= 1e12 (where doubles are 1e-4
    # apart) at x = 3000000000300, short by 1e-8.
    e = _vantel_finite(lhs, name, line) - _vantel_finite(rhs, name, line)
    c = e.getConstant() if isinstance(e, gp.LinExpr) else 0.0
    if abs(c) < _VANTEL_MAX_EXACT and c != math.floor(c):
        # the sides' constants sum as the decimals written
        w = _vantel_written_side(_vantel_constant(lhs), -_vantel_constant(rhs))
        e, c = e + (w - c), w
    folded = _vantel_apart(lhs, rhs) if isinstance(e, gp.LinExpr) else None
    if isinstance(folded, tuple):
        c = folded[1]  # numbers that cancel, read as their sum written; the row's doubles stay e's
    big = abs(c) * _VANTEL_MAX_WHOLE_SCALE >= _VANTEL_MAX_EXACT
    r = _vantel_read((e, c), name, line) if big or c != math.floor(c) else None
    held = _vantel_held(r, op) if r is not None and not big else None
    if held is not None:
        model.addConstr(gp.LinExpr() >= 1 if held is False else _vantel_constr(held), name=name)
        return
    if r is not None and (big or _vantel_snaps_exactly(r)):
        row = _vantel_side(r, op, name, line=line)
        if row is False:
            model.addConstr(gp.LinExpr() >= 1, name=name)
            return
        if row is not True and row[5]:
            model.addConstr(_vantel_constr(row), name=name)
            return
    elif r is not None and r[3] > 0:
        row = _vantel_written(r, op)
        if row is False:
            model.addConstr(gp.LinExpr() >= 1, name=name)
            return
        if row is not None:
            model.addConstr(_vantel_constr(row), name=name)
            return
    model.addConstr(e <= 0 if op == '<=' else e >= 0 if op == '>=' else e == 0, name=name)


def _vantel_held(r, op):
    # A row whose coefficients are its whole form's and whose side lies within
    # _VANTEL_SIDE_ROUNDING of its size from a fraction goes to the solvers as
    # its doubles, which they hold to _VANTEL_FEASIBILITY. Gurobi holds such a
    # row more loosely (2147483648*y >= 2147483648.000001 at y = 1, short by
    # 9.5e-7, with presolve off): it is written whole at the thresholds of its
    # doubles held to that tolerance, where those differ from the fraction's
    # or exclude a whole point within the check's reach of the side. (t, sense,
    # rhs), False (an equality no whole point holds) or None for any other row.
    F = fractions.Fraction
    a, xs, c, k, (wa, d, _) = r
    b = -c
    if (not xs or k <= 0 or not b or _vantel_rational(b) is None or _vantel_off_fraction(b)
            or not _vantel_snaps_exactly((a, xs, 0.0, k, (wa, d, False)))):
        return None
    step, tol, side = F(d, k), F(_VANTEL_FEASIBILITY), F(b)
    lo, hi = math.ceil((side - tol) / step), math.floor((side + tol) / step)
    flo, fhi = _vantel_thresholds(b, k, d)
    reach = F(_VANTEL_CHECK_ABS) + F(_VANTEL_CHECK_REL) * abs(side)

    def near(t):
        return abs(t * step - side) <= reach
    if not (op in ('<=', '==') and (hi != fhi or near(hi + 1)) or op in ('>=', '==') and (lo != flo or near(lo - 1))):
        return None
    if op == '==' and lo != hi:
        return False if lo > hi else None
    sense = '<=' if op == '<=' else '>=' if op == '>=' else '=='
    return gp.LinExpr([float(w) for w in wa], xs), sense, float(lo if op == '>=' else hi)


def _vantel_written(r, op):
    # A row whose coefficients are its whole form's, or one double s > 0 times
    # it (0.9999999999*x + 0.9999999999*y), and whose side lies within the
    # check's tolerance of a whole point it excludes, as the lowering writes
    # it: the whole form at the thresholds of the row as written, exactly (s*a.x
    # against -c is a.x against -c / s; with s, its decimals where they are one
    # number times the whole form's, else its doubles). As its doubles the solver held
    # 0.9999999999*(x + y) >= -2147483644.7852516 at x + y = -2147483645.
    # (t, sense, rhs) or False (an equality no whole point holds); None for any
    # other row, or a side from 2**53 / 1e6 on.
    F = fractions.Fraction
    a, xs, c, k, (wa, d, _) = r
    rhs = -c
    if not xs or abs(rhs) * _VANTEL_MAX_WHOLE_SCALE >= _VANTEL_MAX_EXACT:
        return None
    # Coefficients that are the whole form's (0.1 as 1/10): the side as
    # written, not a nearby fraction (-y <= -3.000000001 is -y <= -4; as its
    # doubles the solver held it at y = 3).
    snaps = _vantel_snaps_exactly((a, xs, 0.0, k, (wa, d, False)))
    as_written = snaps and _vantel_off_fraction(rhs)
    lo, hi = _vantel_thresholds(rhs, k, d, written=as_written)
    if as_written and op == '==' and lo != hi:
        return False
    tol = F(_VANTEL_CHECK_ABS) + F(_VANTEL_CHECK_REL) * abs(F(rhs))

    def near(t, step):
        return abs(t * step - F(rhs)) <= tol

    def hair(lo, hi, step=None):
        step = F(d, k) if step is None else step
        return op in ('<=', '==') and near(hi + 1, step) or op in ('>=', '==') and near(lo - 1, step)
    sense = '<=' if op == '<=' else '>=' if op == '>=' else '=='
    if as_written:
        if not hair(lo, hi):
            return None
        return gp.LinExpr([float(w) for w in wa], xs), sense, float(lo if op == '>=' else hi)
    s = a[0] / wa[0] if wa[0] else 0.0
    if not (s > 0.0 and math.isfinite(s)):
        return None
    # The row as written: its doubles may fall on the other side of a whole
    # point than its decimals (1.0000000001*x >= 1000000003.1 holds at x =
    # 1000000003 by 3e-10; its doubles miss it by 1.5e-8, the rounding of the side),
    # and its decimals may be one number times the whole form's where its
    # doubles are not (0.9999999999 is 3 times 0.3333333333).
    written = [F(repr(float(v))) for v in a]
    j = next(i for i, w in enumerate(wa) if w)
    if all(v * wa[j] == written[j] * w for v, w in zip(written, wa)):
        t = F(repr(float(rhs))) * wa[j] / written[j]
    elif all(F(s) * w == F(v) for v, w in zip(a, wa)):
        t = F(rhs) / F(s)
    else:
        return None
    if not abs(t) < _VANTEL_MAX_EXACT:
        return None
    wlo, whi = math.ceil(t), math.floor(t)
    # a hair from a whole point by the form's fraction, or, with coefficients that are not the form's, by
    # the row's own factor (0.9999999999*y >= 1.0000000009 misses y = 1 by 1e-9), as the lowering measures it
    if not (hair(lo, hi) or not snaps and hair(wlo, whi, F(a[j]) / wa[j])):
        return None
    if op == '==' and wlo != whi:
        return False
    return gp.LinExpr([float(w) for w in wa], xs), sense, float(wlo if op == '>=' else whi)


def _vantel_require(e, op, lo, hi, var, name, line=None):
    # "e op 0" holds.
    _vantel_imply(1, e, op, lo, hi, var, name, line)


# Names. Gurobi holds a name of at most _VANTEL_NAME_MAX ASCII characters
# without NUL: a longer or other name is written with Python's escapes and,
# when still too long, cut and ended with a digest of the whole. Variables
# keep one name each: a name already given gets ~1, ~2, ...
def _vantel_fits(n):
    return len(n) <= _VANTEL_NAME_MAX and n.isascii() and '\x00' not in n


def _vantel_escaped(n):
    e = n.encode('ascii', 'backslashreplace').decode('ascii').replace('\x00', '\\x00')
    if len(e) > _VANTEL_NAME_MAX:
        d = hashlib.sha256(n.encode('utf-8', 'surrogatepass')).hexdigest()[:16]
        e = e[:_VANTEL_NAME_MAX - 17] + '~' + d
    return e


def _vantel_cname(n):
    return n if _vantel_fits(n) else _vantel_escaped(n)


def _vantel_unique(n, *taken):
    c, i = n, 0
    while any(c in s for s in taken):
        i += 1
        c = n[:_VANTEL_NAME_MAX - len(str(i)) - 1] + '~' + str(i)
    return c


def _vantel_vname(n):
    c = _vantel_unique(_vantel_cname(n), _vantel_taken)
    _vantel_taken.add(c)
    if c != n and n not in _vantel_readable.values():
        _vantel_readable[c] = n
    return c


def _vantel_vars(v, base):
    # The variables of v named as gurobipy names them (base[k1,k2]) where
    # Gurobi can hold that name and no earlier key has it.
    natural = [base + '[' + (','.join(map(str, k)) if isinstance(k, tuple) else str(k)) + ']' for k in v.keys()]
    kept = {n for n in natural if _vantel_fits(n)}
    names = natural
    if len(kept) != len(natural):
        names, used = [], set()
        once = {}
        for n in natural:
            once[n] = n not in once
        readable = set(_vantel_readable.values())
        for n in natural:
            if n in kept and n not in used:
                c = n
            else:
                c = _vantel_unique(_vantel_escaped(n), kept, used, _vantel_taken)
                _vantel_taken.add(c)
                # Results show the model's own name where no other variable has it.
                if once[n] and n not in kept and n not in readable:
                    _vantel_readable[c] = n
            used.add(c)
            names.append(c)
    if names:
        model.setAttr('VarName', list(v.values()), names)
    return v


# Settings. A gurobi.env (or the default environment) may set a program's
# speed, logging, threads and limits: the parameters below, each solved with
# at its extreme values on models whose answers are known (LP, knapsack,
# indicator, unbounded LP and MIP, infeasible LP), none of which they moved;
# and where the solve runs and under which licence, read only when the
# environment starts. Any other parameter set there is reset to its default
# before the solve, with a notice: one a later Gurobi adds is reset until it
# is checked. The value: None for any, else the values allowed.
def _vantel_allowed():
    limits = ('TimeLimit', 'NodeLimit', 'IterationLimit', 'BarIterLimit', 'SolutionLimit', 'BestObjStop',
              'BestBdStop', 'WorkLimit', 'MemLimit', 'SoftMemLimit')
    logging = ('OutputFlag', 'LogToConsole', 'LogFile', 'DisplayInterval')
    threads = ('Threads', 'ThreadLimit', 'ConcurrentMIP')
    speed = ('Crossover', 'CrossoverBasis', 'Presolve', 'PrePasses', 'PreDual', 'PreDepRow', 'PreSparsify',
             'Aggregate', 'AggFill', 'DualReductions', 'Symmetry', 'Disconnected', 'Cuts', 'CutPasses',
             'CutAggPasses', 'GomoryPasses', 'CliqueCuts', 'CoverCuts', 'FlowCoverCuts', 'FlowPathCuts',
             'GUBCoverCuts', 'ImpliedCuts', 'InfProofCuts', 'MIPSepCuts', 'MIRCuts', 'ModKCuts', 'NetworkCuts',
             'ProjImpliedCuts', 'RelaxLiftCuts', 'RLTCuts', 'StrongCGCuts', 'SubMIPCuts', 'ZeroHalfCuts',
             'DualImpliedCuts', 'LiftProjectCuts', 'MixingCuts', 'Heuristics', 'RINS', 'MinRelNodes',
             'PumpPasses', 'ZeroObjNodes', 'SubMIPNodes', 'MIPFocus', 'BranchDir', 'VarBranch', 'Seed',
             'NumericFocus', 'ScaleFlag', 'NormAdjust', 'SimplexPricing', 'Quad', 'Sifting', 'SiftMethod',
             'LPWarmStart', 'NetworkAlg', 'BarCorrectors', 'BarHomogeneous', 'BarOrder', 'DegenMoves',
             'IntegralityFocus', 'InfUnbdInfo')
    connection = ('ComputeServer', 'ServerPassword', 'ServerTimeout', 'TokenServer', 'UserName', 'LicenseID',
                  'JobID', 'CSManager', 'CSAPIAccessID', 'CSAPISecret', 'CSAuthToken', 'CSAppName', 'CSBatchMode',
                  'CSClientLog', 'CSGroup', 'CSIdleTimeout', 'CSPriority', 'CSQueueTimeout', 'CSRouter',
                  'CSTLSInsecure', 'CloudAccessID', 'CloudSecretKey', 'CloudHost', 'CloudPool', 'WLSAccessID',
                  'WLSSecret', 'WLSToken', 'WLSTokenDuration', 'WLSTokenRefresh', 'WLSProxy', 'WLSConfig',
                  'WorkerPool', 'WorkerPassword')
    allowed = dict.fromkeys(limits + logging + threads + speed + connection)
    # Not the first-order method (6) nor what this Gurobi numbers past it.
    allowed['Method'] = (-1, 0, 1, 2, 3, 4, 5)
    allowed['NodeMethod'] = (-1, 0, 1, 2)
    return allowed


def _vantel_settings(m):
    # Resets what the environment set outside the allowed settings (the pinned
    # parameters are the program's). One Gurobi reads only when the
    # environment starts cannot be reset: the program stops, naming it.
    allowed = _vantel_allowed()
    for name in dir(GRB.Param):
        if name.startswith('_') or name in _vantel_pinned:
            continue
        try:
            _, _, value, _, _, default = m.getParamInfo(name)
        except gp.GurobiError:
            continue  # not a parameter of a model
        values = allowed.get(name, ())
        if value == default or name in allowed and (values is None or value in values):
            continue
        where = _vantel_set_where(name)
        try:
            m.setParam(name, default)
        except gp.GurobiError as e:
            raise RuntimeError(f'The parameter {name}, set in {where}, can change what a status means and is not '
                               'among those a program takes from there (speed, logging, threads, limits), and Gurobi '
                               f'cannot reset it once the environment has started ({e}): remove it from {where}') from e
        print(f'Vantel/Gurobi: the parameter {name}, set in {where}, can change what a status means and is not '
              'among those a program takes from there (speed, logging, threads, limits): it is reset to its default')


def _vantel_set_where(name):
    # gurobipy reads gurobi.env from the working directory when its default environment starts.
    try:
        with open('gurobi.env', encoding='utf-8', errors='replace') as f:
            if any(line.split()[:1] == [name.lower()] for line in f.read().lower().splitlines()):
                return 'gurobi.env'
    except OSError:
        pass
    return 'the Gurobi environment'


def _vantel_model(name, prefix):
    # The program's model. Where the environment leaves Gurobi no memory even
    # for an empty model (MemLimit in a gurobi.env), the program reports the
    # memory limit's status as a solve that runs out of memory does (prefix:
    # that of a status reported by number) and ends.
    try:
        return gp.Model(name)
    except gp.GurobiError as e:
        if e.errno != GRB.Error.OUT_OF_MEMORY:
            raise
    print('Gurobi ran out of memory')
    print(f'Optimization ended with status {GRB.MEM_LIMIT}')
    results_container['gurobi_output'] = {'status': f'{prefix}{GRB.MEM_LIMIT}'}
    raise SystemExit(0)


def _vantel_optimize(m, callback=None):
    # The status of a solve. INFEASIBLE or UNBOUNDED undecided is decided again
    # from the start without dual reductions, and UNBOUNDED without presolve
    # too: presolve has read a bound of 1e11 as none and called a bounded model
    # unbounded. Running out of memory is the memory limit's status.
    try:
        m.optimize(callback)
        if m.Status == GRB.INF_OR_UNBD:
            m.reset()
            m.setParam(GRB.Param.DualReductions, 0)
            m.optimize(callback)
        if m.Status in (GRB.INF_OR_UNBD, GRB.UNBOUNDED) and m.Params.Presolve != 0:
            m.reset()
            m.setParam(GRB.Param.DualReductions, 0)
            m.setParam(GRB.Param.Presolve, 0)
            m.optimize(callback)
    except gp.GurobiError as e:
        if e.errno != GRB.Error.OUT_OF_MEMORY:
            raise
        print('Gurobi ran out of memory')
        return GRB.MEM_LIMIT
    return m.Status


def _vantel_polish(m, again=True, split=True):
    # The point to report and its status. After an optimal solve of a
    # mixed-integer model its integer variables are fixed at their rounded
    # values and the rest is solved again, so the point is exactly whole; a
    # limit met there is the status, any other failure gives no point.
    if m.Status != GRB.OPTIMAL or not m.IsMIP:
        return m, m.Status
    xs = m.getVars()
    at = {i: float(round(x.X)) for i, x in enumerate(xs) if x.VType == GRB.BINARY or x.VType == GRB.INTEGER}
    hair = {i: abs(xs[i].X - v) for i, v in at.items()}
    fixed = m.fixed()
    # Solved by the program's own rules too, not by what the copy was given,
    # and to a vertex (barrier's interior point would leave the fixed columns a
    # hair off their values): the point comes back exactly whole.
    for p, v in _vantel_pinned.items():
        fixed.setParam(p, v)
    fixed.setParam('Crossover', -1)
    fxs = fixed.getVars()
    if len(fxs) != len(xs):
        return None, GRB.OPTIMAL
    whole = [fxs[i] for i in at]
    fixed.setAttr('LB', whole, list(at.values()))
    fixed.setAttr('UB', whole, list(at.values()))
    status = _vantel_optimize(fixed)
    if status in (GRB.INFEASIBLE, GRB.INF_OR_UNBD, GRB.NUMERIC):
        # Scaled, a row the MIP held within its tolerance (2e-9*x == 2e-9 at
        # x = 2) can read as broken: solved again as written.
        fixed.reset()
        fixed.setParam('ScaleFlag', 0)
        fixed.setParam('Presolve', 0)
        status = _vantel_optimize(fixed)
    if again and _vantel_moved and (status in (GRB.INFEASIBLE, GRB.INF_OR_UNBD, GRB.NUMERIC) or
                                    status == GRB.OPTIMAL and _vantel_broken(fixed)):
        # Over columns shifted to start at zero the rounded point breaks a row
        # the MIP held only scaled (an integer 5e-15 off whole times a
        # coefficient of 2**31 is a strict side's margin): solved again as
        # written, where Gurobi's search has taken another path.
        _vantel_unshift(m)
        if _vantel_optimize(m) != GRB.OPTIMAL:
            return m, m.Status
        return _vantel_polish(m, False)
    if split and status == GRB.OPTIMAL and _vantel_broken(fixed):
        parted = _vantel_split(m, at, hair)
        if parted is not None:
            return parted, GRB.OPTIMAL
    limits = (GRB.ITERATION_LIMIT, GRB.NODE_LIMIT, GRB.TIME_LIMIT, GRB.SOLUTION_LIMIT, GRB.INTERRUPTED,
              GRB.WORK_LIMIT, GRB.MEM_LIMIT)
    if status == GRB.OPTIMAL or status in limits:
        return fixed, status
    return None, GRB.OPTIMAL


def _vantel_split(m, at, hair):
    # The rounded point breaks a row the MIP held by an integer a hair off
    # whole (9e-12 of z times its 1e6 in an indicator row, within Gurobi's
    # integrality tolerance): the MIP solved again in three parts at the
    # column whose hair moves its rows most (below its rounded value, at it,
    # above it), each holding it whole. The best polished point that holds,
    # its part solved last, or None.
    xs = m.getVars()

    def weight(i):
        col = m.getCol(xs[i])
        return hair[i] * max([1.0] + [abs(col.getCoeff(k)) for k in range(col.size())])
    j = max(at, key=weight, default=None)
    if j is None or not hair[j]:
        return None
    x, r = xs[j], at[j]
    lb, ub = x.LB, x.UB
    best = None
    for lo, hi in ((lb, r - 1), (r, r), (r + 1, ub)):
        if lo > hi:
            continue
        x.LB, x.UB = lo, hi
        m.reset()
        if _vantel_optimize(m) != GRB.OPTIMAL:
            continue
        point, status = _vantel_polish(m, False, False)
        if point is None or status != GRB.OPTIMAL or _vantel_broken(point):
            continue
        if best is None or m.ModelSense * point.ObjVal < m.ModelSense * best[0].ObjVal:
            best = point, lo, hi
    if best is not None and (x.LB, x.UB) != best[1:]:
        x.LB, x.UB = best[1:]
        m.reset()
        _vantel_optimize(m)
    return None if best is None else best[0]


def _vantel_broken(fixed):
    # Whether the fixed point breaks a row, as written, by half a strict
    # side's margin or more: Gurobi holds rows scaled, and has reported such
    # a point optimal with a warning of its unscaled violation.
    try:
        return fixed.ConstrVio >= _VANTEL_TRUTH_SPLIT * _VANTEL_STRICT_MARGIN
    except gp.GurobiError:
        return False


_vantel_moved = {}  # position of a column handed to Gurobi shifted -> its shift
_vantel_unmoved = {}  # what the shift changed, as it was: rows, indicators, bounds


# Integer columns whose whole bounds both lie _VANTEL_SHIFT_FROM or more from
# zero on one side go to Gurobi shifted to start at zero, as they go to HiGHS:
# its tolerances are absolute, and its MIP gap is relative to an objective
# that such columns make large. Each row's side moves by the same whole
# amounts, exactly and rounded once; the point and the objective are shifted
# back.
def _vantel_shift(m):
    # Only rows the program writes (linear rows and indicator constraints) are
    # moved: over anything else the model goes unshifted.
    _vantel_moved.clear()
    m.update()
    # The objective's constant stays out of the solve, as it stays out of HiGHS's: the MIP gap is relative
    # to the objective with it, and 1e-4 of x + 137438953472 let Gurobi stop 6 short of the optimum.
    _vantel_unmoved['constant'] = m.ObjCon
    m.ObjCon = 0.0
    if m.NumQConstrs or m.NumSOS or m.NumQNZs or any(
            g.GenConstrType != GRB.GENCONSTR_INDICATOR for g in m.getGenConstrs()):
        return
    xs = m.getVars()
    if not xs:
        return
    kinds, lbs, ubs = m.getAttr('VType', xs), m.getAttr('LB', xs), m.getAttr('UB', xs)
    for j, (k, lb, ub) in enumerate(zip(kinds, lbs, ubs)):
        if (k == GRB.INTEGER and abs(lb) < _VANTEL_INFINITE and abs(ub) < _VANTEL_INFINITE and lb == round(lb)
                and ub == round(ub) and lb * ub > 0 and min(abs(lb), abs(ub)) >= _VANTEL_SHIFT_FROM):
            _vantel_moved[j] = lb
    if not _vantel_moved:
        return
    def F(v):
        # the row's numbers as written (0.1 as 1/10): 0.1's double times 2**37 is 7.6e-7 past 13743895347.2
        return fractions.Fraction(repr(float(v)))

    moved = {}  # row -> the exact amount its side moves by
    for j, s in _vantel_moved.items():
        col = m.getCol(xs[j])
        for i in range(col.size()):
            r = col.getConstr(i)
            moved[r] = moved.get(r, 0) + F(col.getCoeff(i)) * F(s)
    rows = list(moved)
    _vantel_unmoved['rows'] = rows, m.getAttr('RHS', rows) if rows else []
    if rows:
        m.setAttr('RHS', rows, [float(F(r.RHS) - moved[r]) for r in rows])
    _vantel_unmoved['indicators'] = []
    for g in m.getGenConstrs():
        b, val, e, sense, rhs = m.getGenConstrIndicator(g)
        by = sum((F(e.getCoeff(i)) * F(_vantel_moved[e.getVar(i).index]) for i in range(e.size())
                  if e.getVar(i).index in _vantel_moved), F(0))
        if by:
            name = g.GenConstrName
            m.remove(g)
            g = m.addGenConstrIndicator(b, val, e, sense, float(F(rhs) - by), name=name)
            _vantel_unmoved['indicators'].append((g, b, val, e, sense, rhs, name))
    shifted = [xs[j] for j in _vantel_moved]
    _vantel_unmoved['bounds'] = shifted, m.getAttr('LB', shifted), m.getAttr('UB', shifted)
    m.setAttr('LB', shifted, [lb - s for lb, s in zip(_vantel_unmoved['bounds'][1], _vantel_moved.values())])
    m.setAttr('UB', shifted, [ub - s for ub, s in zip(_vantel_unmoved['bounds'][2], _vantel_moved.values())])
    m.update()


def _vantel_unshift(m):
    # The model as it was before its columns were shifted, its solve forgotten.
    rows, rhs = _vantel_unmoved['rows']
    if rows:
        m.setAttr('RHS', rows, rhs)
    for g, b, val, e, sense, rhs, name in _vantel_unmoved['indicators']:
        m.remove(g)
        m.addGenConstrIndicator(b, val, e, sense, rhs, name=name)
    shifted, lbs, ubs = _vantel_unmoved['bounds']
    m.setAttr('LB', shifted, lbs)
    m.setAttr('UB', shifted, ubs)
    _vantel_moved.clear()
    m.reset()


def _vantel_values(point):
    # The point's values as the model's columns hold them.
    xs = point.getAttr('X', point.getVars())
    for j, s in _vantel_moved.items():
        xs[j] += s
    return xs


def _vantel_objective(point):
    # The objective at the point in the model's columns: its constant and the shifts' part added exactly.
    xs = point.getVars()
    F = fractions.Fraction
    try:
        return float(F(point.ObjVal) + F(_vantel_unmoved.get('constant', 0.0))
                     + sum((F(xs[j].Obj) * F(s) for j, s in _vantel_moved.items()), F(0)))
    except (OverflowError, ValueError):
        # a number Gurobi reads as infinite (a cost of 1e100): no optimum, as the check then says
        return point.ObjVal + _vantel_unmoved.get('constant', 0.0)
