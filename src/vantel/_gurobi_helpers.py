"""Run-time helpers of the generated gurobipy programs.

The Gurobi generator copies into each program the helpers it calls, with
the helpers and names those use in turn, from the part of this file below
the line that opens it, without their comments (each is explained here). A
statement marked "# whole columns only" is left out, with its block, of a
program without integer or binary columns, where it never runs. The limits
there are written into a program from the tolerances the generator is built
with. Above that line stands what a
program has of its own (its imports and its model): here it lets the
helpers be imported and called on a model of the caller's.
"""
import itertools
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


def _vantel_set_at(container, key, name):
    try:
        return container[key]
    except Exception:
        pass
    at = ''.join(f'[{k}]' for k in (key if isinstance(key, tuple) else (key,)))
    raise _VantelKeyError(f"Not found: the data give no set at '{name}{at}'. Hint: give {name!r} a set at every "
                          "index the model reads it at ({} where none is meant)")


# Failed reads said in words: str() of a KeyError is the repr of its key.
class _VantelKeyError(KeyError):
    def __str__(self):
        return str(self.args[0]) if self.args else ''


class _VantelIndexError(IndexError):
    pass


class _VantelZeroDivisionError(ZeroDivisionError):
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
    elif isinstance(e, ZeroDivisionError):
        text = 'Division by zero (a divisor the model reads is 0)'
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
    kind = (_VantelKeyError if isinstance(e, KeyError) else _VantelZeroDivisionError
            if isinstance(e, ZeroDivisionError) else _VantelIndexError)
    placed = kind(f'In {_vantel_where(what, line)}: {text}')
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
        from vantel import MissingDataWarning as category, _note
    except ImportError:
        category, _note = UserWarning, None
    for name, keys in _vantel_missing.items():
        said = _vantel_missing_text(name, list(keys), lines.get(name, 0))
        warnings.warn(said, category, stacklevel=2)
        if _note is not None:
            _note(said)  # in vantel.solve's results too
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

_VANTEL_MAX_EXACT = 2 ** 53
_VANTEL_SMALL_WHOLE = 2 ** 26
_VANTEL_DOUBLE_MAX = 1.7976931348623157e+308
_VANTEL_STRICT_MARGIN = 1e-05
_VANTEL_TRUTH_SPLIT = 0.5
_VANTEL_FEASIBILITY = 1e-07
_VANTEL_INFINITE = 1e+20
_VANTEL_LEAST_SCALED = 1e-08
_VANTEL_LARGEST = 1000000000000000.0
_VANTEL_BIG_M = 10000.0
_VANTEL_PRESOLVE_COEF = 1000.0
_VANTEL_WHOLE_DOUBT = 10000000.0
_VANTEL_NAME_MAX = 255
_VANTEL_CHUNK = 25000
_VANTEL_SHIFT_FROM = 100000.0
_VANTEL_COST_LEAST = 0.001
_VANTEL_COST_TOLD = 1e-06
_vantel_double_max_whole = int(_VANTEL_DOUBLE_MAX)
_vantel_bins = set()  # ids of the binaries made here (no type to read before an update)
_vantel_spelled = []  # (row or indicator, its side exactly) where no double holds that side
_vantel_taken = set()  # names given by the helpers
_vantel_readable = {}  # a name written otherwise -> the model's own, where that is one to one
_vantel_empty = []  # why a declared domain holds no value, or a row no point holds (the model is then infeasible)
_vantel_later = []  # (refusal, e, op, what it decides): a comparison "e op 0" left until every row is in
_vantel_bounds = []  # what bounds one variable by the data, as stated ("x <= 5"): its row, or (e, op) of "e op 0"
_vantel_unnarrowed = []  # those of _vantel_bounds whose bound the variable does not have yet


# Declared domains. The program reads those its generator could not decide
# (bounds from data, fractional literal bounds of integer variables, ranges
# the type's own domain cuts): a declared range meets the type's domain (a
# boolean is 0 or 1, float+ and int+ are non-negative; kind names the type
# where it has one), an integer variable's bounds are rounded inward to whole
# values (ceil the lower, floor the upper; a bound within the whole-number
# tolerance of one is that one), and a domain that holds no value leaves the
# model infeasible with a message naming the variable and its declaration's line.
def _vantel_domains(declared):
    model.update()
    for v, name, line, kind in declared:
        keys, xs = ([None], [v]) if isinstance(v, gp.Var) else (list(v.keys()), list(v.values()))
        if not xs:
            continue
        # in chunks, as their columns were added (_vantel_add_vars)
        lbs, ubs = [], []
        for s in range(0, len(xs), _VANTEL_CHUNK):
            lbs += model.getAttr('LB', xs[s:s + _VANTEL_CHUNK])
            ubs += model.getAttr('UB', xs[s:s + _VANTEL_CHUNK])
        written = lbs, ubs
        if kind is not None:
            top = 1.0 if kind == 'boolean' else math.inf
            lbs, ubs = [max(lo, 0.0) for lo in lbs], [min(hi, top) for hi in ubs]
        integral = xs[0].VType != GRB.CONTINUOUS
        if integral:
            los = [lo if abs(lo) >= _VANTEL_INFINITE else _vantel_whole_side(lo, math.ceil) for lo in lbs]
            his = [hi if abs(hi) >= _VANTEL_INFINITE else _vantel_whole_side(hi, math.floor) for hi in ubs]
        else:
            los, his = lbs, ubs
        moved = los != written[0] or his != written[1]
        for s in range(0, len(xs) if moved or kind == 'boolean' else 0, _VANTEL_CHUNK):
            part = xs[s:s + _VANTEL_CHUNK]
            if moved:
                model.setAttr('LB', part, los[s:s + _VANTEL_CHUNK])
                model.setAttr('UB', part, his[s:s + _VANTEL_CHUNK])
            if kind == 'boolean':
                model.setAttr('VType', part, [GRB.BINARY] * len(part))
        if _vantel_empty:
            continue
        for key, lo, hi, wlo, whi in zip(keys, los, his, *written):
            if lo > hi:
                what = name if key is None else name + '[' + ', '.join(map(repr, key if isinstance(key, tuple)
                                                                           else (key,))) + ']'
                at = '' if line is None else f' (line {line})'
                cut = kind is not None and (wlo < 0 or kind == 'boolean' and whi > 1)
                own = 'a boolean is 0 or 1' if kind == 'boolean' else f'{kind} is non-negative'
                _vantel_empty.append(
                    f'The decision variable {what!r}{at} is declared {kind} in {_vantel_bound_text(wlo)}..'
                    f'{_vantel_bound_text(whi)}: {own}, so no value is left and the model is infeasible.' if cut else
                    f'The integer variable {what!r}{at} has no whole value between its bounds: rounded inward to '
                    f'whole values they are {lo!r} and {hi!r}, so the model is infeasible.' if integral else
                    f'The decision variable {what!r}{at} has the lower bound {lo!r} above its upper bound {hi!r}, '
                    'so the model is infeasible.')
                print(_vantel_empty[0])
                break


def _vantel_bound_text(v):
    # A declared bound as a message writes it: whole numbers without a point, no bound as inf.
    if abs(v) >= GRB.INFINITY:
        return repr(math.copysign(math.inf, v))
    return str(int(v)) if v == math.floor(v) and abs(v) < 1e15 else repr(v)


def _vantel_whole_side(v, to_whole):
    # An integer variable's bound as a whole number: the number written, rounded inward.
    return float(to_whole(fractions.Fraction(repr(v))))


def _vantel_inward(bound, to_whole, name=None):
    # Declared bounds of integer variables (a number, or one per index) rounded
    # inward before Gurobi sees them. A whole bound no double holds (past 2**53)
    # is refused: the values next to it could be neither given nor reported.
    if isinstance(bound, dict):
        return {k: _vantel_inward(v, to_whole, name) for k, v in bound.items()}
    if isinstance(bound, list):
        return [_vantel_inward(v, to_whole, name) for v in bound]
    if isinstance(bound, float) and math.isfinite(bound) and abs(bound) < _VANTEL_INFINITE:
        return _vantel_whole_side(bound, to_whole)
    if isinstance(bound, int) and not isinstance(bound, bool) and abs(bound) > _VANTEL_MAX_EXACT \
            and int(float(bound)) != bound:
        raise ValueError(
            f'The bound {bound} of the integer variable {name!r} is a whole number past 2**53 that no double '
            'holds: the solvers could not tell the values next to it apart. Bound it within 2**53 '
            '(9007199254740992), or write it as an offset from a number (x = 9007199254740993 + y, y from 0).')
    return bound


# Numbers as written. In the rows and comparisons of a program every number of
# the model or the data is the exact rational it spells (0.1 is 1/10): a
# float is read as the shortest decimal that gives it, a literal whose double
# is another number carries its text. Sums, products and quotients of them
# are exact (_VL); a value no rational gives (a square root) is its double.
class _VL:
    # A linear expression: {id(variable): [variable, coefficient]}, a constant,
    # and whether every number in it is exact.
    __slots__ = ('v', 'c', 'x')

    def __init__(self, v, c, x=True):
        self.v, self.c, self.x = v, c, x

    def _add(self, o, sign):
        o = _vl(o)
        v = {k: [t[0], t[1]] for k, t in self.v.items()}
        for k, (x, a) in o.v.items():
            t = v.get(k)
            if t is None:
                v[k] = [x, a if sign > 0 else -a]
            else:
                t[1] = t[1] + a if sign > 0 else t[1] - a
        return _VL(v, self.c + o.c if sign > 0 else self.c - o.c, self.x and o.x)

    def _iadd(self, o):
        o = _vl(o)
        for k, (x, a) in o.v.items():
            t = self.v.get(k)
            if t is None:
                self.v[k] = [x, a]
            else:
                t[1] += a
        self.c += o.c
        self.x = self.x and o.x
        return self

    def _scaled(self, f, x=True):
        return _VL({k: [t[0], t[1] * f] for k, t in self.v.items()}, self.c * f, self.x and x)

    def __add__(self, o):
        return self._add(o, 1)

    def __radd__(self, o):
        return _vl(o)._add(self, 1)

    def __sub__(self, o):
        return self._add(o, -1)

    def __rsub__(self, o):
        return _vl(o)._add(self, -1)

    def __neg__(self):
        return self._scaled(-1)

    def __pos__(self):
        return self

    def __mul__(self, o):
        o = _vl(o)
        if o.v and self.v:
            raise _vantel_refused('Unsupported nonlinear term: a product of decision variables')
        return self._scaled(o.c, o.x) if not o.v else o._scaled(self.c, self.x)

    __rmul__ = __mul__

    def __truediv__(self, o):
        o = _vl(o)
        if o.v:
            raise _vantel_refused('Unsupported nonlinear term: a division by a decision variable')
        if o.c == 0:
            raise ZeroDivisionError('Division by zero')
        # by NaN or an infinity: NaN, which the row refuses
        return self._scaled(math.nan if isinstance(o.c, float) else 1 / fractions.Fraction(o.c), o.x)

    def __rtruediv__(self, o):
        return _vl(o).__truediv__(self)

    # A row of whole numbers only, as gurobipy holds it (any other is read by the rule of rows below).
    def __le__(self, o):
        return _vantel_lin(self) <= _vantel_lin(o)

    def __ge__(self, o):
        return _vantel_lin(self) >= _vantel_lin(o)

    def __eq__(self, o):
        # A number alone is the number it spells, and a key equal to its plain value (a tuple of the data
        # holding the double 0.75 is found by the key _VL 3/4); a side with variables makes gurobipy's row.
        if not self.v:
            if isinstance(o, _VL) and not o.v:
                return self.c == o.c
            if isinstance(o, (str, bytes)):
                return False  # a text is no number, whatever it spells
            if not isinstance(o, (_VL, gp.Var, gp.LinExpr)):
                try:
                    o = _vl(o)
                except ValueError:
                    return False  # another value that is no number
                return self._plain() == o._plain()
        return _vantel_lin(self) == _vantel_lin(o)

    def __hash__(self):
        if self.v:
            raise TypeError('unhashable: an expression of decision variables')
        return hash(self._plain())

    def _plain(self):
        # The value as the data hold it: a whole number kept exact as it is, any other as its double.
        c = self.c
        if isinstance(c, fractions.Fraction):
            try:
                return float(c)
            except OverflowError:
                return c
        return c


def _vl(o):
    # Anything a side of a comparison holds, as a _VL.
    if isinstance(o, _VL):
        return o
    if isinstance(o, int):
        return _VL({}, int(o))
    if isinstance(o, float):
        text = getattr(o, '_vantel_text', None) or repr(o)
        return _VL({}, fractions.Fraction(text) if math.isfinite(o) else o, math.isfinite(o))
    if isinstance(o, fractions.Fraction):
        return _VL({}, o)
    if isinstance(o, gp.Var):
        return _VL({id(o): [o, 1]}, 0)
    if isinstance(o, gp.LinExpr):
        def read(a):
            # NaN and infinities stay floats, which the rows refuse by the constraint's name
            return a if not math.isfinite(a) else int(a) if a.is_integer() else fractions.Fraction(repr(a))
        v = {}
        for i in range(o.size()):
            x, a = o.getVar(i), read(o.getCoeff(i))
            t = v.get(id(x))
            if t is None:
                v[id(x)] = [x, a]
            else:
                t[1] += a
        return _VL(v, read(o.getConstant()))
    try:
        return _vl(float(o))
    except (TypeError, ValueError):
        raise _vantel_refused(f'a comparison reads {o!r}, which is no number') from None


class _VantelWritten(float):
    # A float of the data whose decimal, as written, is another number than its double: the decimal is kept
    # (the data reader makes them; rows read the decimal, everything else the double).
    def __new__(cls, text):
        v = float.__new__(cls, text)
        v._vantel_text = text
        return v

    def __reduce__(self):
        return (_VantelWritten, (self._vantel_text,))


def _vantel_q(v, text=None):
    # A number of the model or the data in a row: its text where given (a
    # literal whose double is another number), a small whole number as it is,
    # any other as an exact constant. A whole number past 2**26 is kept exact
    # too: a sum or product of two such, handed to gurobipy, could pass 2**53,
    # where its double is another number.
    if text is None:
        text = getattr(v, '_vantel_text', None)
    if text is not None:
        return _VL({}, fractions.Fraction(text))
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, int):
        return v if -_VANTEL_SMALL_WHOLE <= v <= _VANTEL_SMALL_WHOLE else _VL({}, v)
    if isinstance(v, float):
        if not math.isfinite(v):
            # kept out of gurobipy's own arithmetic, which refuses it without naming the constraint
            return _VL({}, v, False)
        if v.is_integer() and abs(v) <= _VANTEL_SMALL_WHOLE:
            return int(v)
        return _VL({}, fractions.Fraction(repr(v)))
    return v


def _vantel_qd(v):
    # A number no rational of the model's numbers gives (a square root): its double.
    return _VL({}, fractions.Fraction(v), False) if isinstance(v, float) and math.isfinite(v) else v


_vantel_exact_of = {}  # a float of the data -> the decimal it is written as


def _vantel_x(v):
    # A number in a condition, a bound or a key made by arithmetic, read exactly: a float as the decimal it is
    # written as (0.07 * 100 <= 7 holds, 0.1 + 0.2 == 0.3), an int as itself; texts and tuples as they are.
    t = type(v)
    if t is int or t is str:
        return v
    if t is float:
        q = _vantel_exact_of.get(v)
        if q is None:
            if not math.isfinite(v):
                return v
            q = fractions.Fraction(repr(v))
            if len(_vantel_exact_of) < 1 << 16:
                _vantel_exact_of[v] = q
        return q
    if isinstance(v, float):
        text = getattr(v, '_vantel_text', None)
        return fractions.Fraction(text) if text is not None else _vantel_x(float(v))
    if isinstance(v, bool):
        return int(v)
    return v


def _vantel_xdiv(a, b):
    # a / b read exactly (Python makes a quotient of ints its double).
    if isinstance(a, int) and isinstance(b, int):
        if b == 0:
            raise ZeroDivisionError('Division by zero')
        return fractions.Fraction(a, b)
    return a / b


def _vantel_xkey(v):
    # An exact number used as a key: rounded once, a whole one the int the lowering keys it by.
    if isinstance(v, fractions.Fraction):
        return int(v) if v.denominator == 1 and abs(v) <= 2 ** 53 else float(v)
    return v


def _vantel_xd(v):
    # An exact number used as a number (a bound): rounded once to its double.
    return float(v) if isinstance(v, fractions.Fraction) else v


def _vantel_div(a, b):
    # a / b in a row, exactly: Python makes a quotient of whole numbers (x / 3, 1 / 3) its double.
    return _vl(a) / b


_vantel_groups = {}  # a filtered sum's site -> (its domain, that domain's elements by their key, or None)


def _vantel_matching(domain, value, site, key):
    # The elements of a sum's domain whose key(e) == value may hold, in the domain's order, from groups of
    # the elements by key made once per domain (the sum's filter is still read on each). Keys that cannot be
    # grouped (unhashable, or a read that fails, which the filter then raises in its order) leave the whole
    # domain; a NaN key equals nothing.
    held = _vantel_groups.get(site)
    if held is None or held[0] is not domain:
        groups = {}
        try:
            for e in domain:
                k = key(e)
                if k == k:
                    groups.setdefault(k, []).append(e)
        except Exception:
            groups = None
        held = _vantel_groups[site] = (domain, groups)
    if held[1] is None:
        return domain
    try:
        return held[1].get(value, ())
    except TypeError:
        return domain


def _vantel_sum(items):
    # A sum of row terms, exactly.
    acc = _VL({}, 0)
    for t in items:
        acc._iadd(t)
    return acc


def _vantel_min(*vs):
    # The least as Python's min() picks it, by the doubles, kept exact.
    return min(vs, key=_vantel_double)


def _vantel_max(*vs):
    return max(vs, key=_vantel_double)


def _vantel_double(v):
    return float(v.c) if isinstance(v, _VL) and not v.v else v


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


def _vantel_box(xs):
    # The variables' (LB, UB), narrowed by the statements that bound them.
    if _vantel_unnarrowed:
        _vantel_narrow()
    try:
        return [(x.LB, x.UB) for x in xs]
    except AttributeError:  # a variable added since the last update has no attributes yet
        model.update()
        return [(x.LB, x.UB) for x in xs]


def _vantel_shifted(lb, ub):
    # Whether an integer variable with these bounds goes to Gurobi shifted to start at zero (_vantel_shift).
    return (abs(lb) < _VANTEL_INFINITE and abs(ub) < _VANTEL_INFINITE and lb == round(lb) and ub == round(ub)
            and lb * ub > 0 and min(abs(lb), abs(ub)) >= _VANTEL_SHIFT_FROM)


class _VantelLe:
    # "a.x + c <= 0" as the solvers get it: whole (whole a and c, exactly;
    # t: c as an int) or scaled (the largest |a| on a continuous variable between 1 and 10; t: c exactly
    # where no double holds it, else None).
    __slots__ = ('xs', 'a', 'c', 't', 'whole', 'margin')

    def __init__(self, xs, a, c, t, whole, margin):
        self.xs, self.a, self.c, self.t, self.whole, self.margin = xs, a, c, t, whole, margin


def _vantel_exp10(q):
    # e with 10**e <= q < 10**(e + 1), q > 0.
    F = fractions.Fraction
    e = len(str(q.numerator)) - len(str(q.denominator))
    while q < F(10) ** e:
        e -= 1
    while q >= F(10) ** (e + 1):
        e += 1
    return e


def _vantel_held(t):
    # Whether a double holds the whole number t itself.
    try:
        return float(t) == t
    except OverflowError:
        return False


def _vantel_exact(v):
    # v exactly: an int where it is whole (summed far faster than a Fraction), else a Fraction.
    if isinstance(v, int):
        return v
    if isinstance(v, float) and v.is_integer():
        return int(v)
    return fractions.Fraction(v)


_VANTEL_I128 = 2 ** 127


def _vantel_whole_ends(xs, q, c, box):
    # (least, greatest) of "q.x + c" over the box times the least common multiple of its denominators,
    # where every number is exact, every variable integral between whole bounds and each step stays within
    # 127 bits, as the lowering takes them; else None.
    F = fractions.Fraction
    fs, cf = [F(a) for a in q], F(c)
    lcm = math.lcm(cf.denominator, *(f.denominator for f in fs))
    if lcm >= _VANTEL_I128:
        return None

    def held(v):
        return -_VANTEL_I128 <= v < _VANTEL_I128
    lo = hi = cf.numerator * (lcm // cf.denominator)
    if not held(lo):
        return None
    ws = []
    for f, x in zip(fs, xs):
        if not _vantel_integral(x):
            return None
        ws.append(f.numerator * (lcm // f.denominator))
        if not held(ws[-1]):
            return None
    for w, (lb, ub) in zip(ws, box):
        if not all(abs(b) < _VANTEL_INFINITE and float(b).is_integer() for b in (lb, ub)):
            return None
        lb, ub = int(lb), int(ub)
        lo += w * (lb if w > 0 else ub)
        hi += w * (ub if w > 0 else lb)
        if not (held(w * lb) and held(w * ub) and held(lo) and held(hi)):
            return None
    return lo, hi


def _vantel_box_decided(xs, q, c, equal=False, box=None, strict=False, exact=False):
    # What the variables' box (or the one given) decides of "q.x + c <= 0" (strict: "< 0"; equal: "== 0")
    # that no form holds: True where every point holds it, False where none does, else None. Exactly where
    # its numbers are exact (exact) over integral variables (_vantel_whole_ends), as a point is read there;
    # any other with room to spare (1e-12 of its terms' size). A row the solvers cannot hold that never
    # binds, or never holds, needs no row.
    box = _vantel_box(xs) if box is None else box
    ends = None
    if exact:  # whole columns only
        ends = _vantel_whole_ends(xs, q, c, box)
    if ends is not None:  # whole columns only
        lo, hi = ends
        if equal:
            return False if hi < 0 or lo > 0 else None
        if hi < 0 or (hi == 0 and not strict):
            return True
        if lo > 0 or (lo == 0 and strict):
            return False
        return None
    X = _vantel_exact
    lo = hi = X(c)
    size = abs(lo)
    open_lo = open_hi = False  # an end no bound limits: that side decides nothing
    for a, (lb, ub) in zip(q, box):
        # each term at the box's ends (bounds no point holds read as they stand, as the lowering reads them)
        a = X(a)
        at_lo, at_hi = (lb, ub) if a > 0 else (ub, lb)
        if abs(at_lo) < _VANTEL_INFINITE:
            lo += a * X(at_lo)
            size += abs(a * X(at_lo))
        else:
            open_lo = True
        if abs(at_hi) < _VANTEL_INFINITE:
            hi += a * X(at_hi)
            size += abs(a * X(at_hi))
        else:
            open_hi = True
    room = fractions.Fraction(size, 10 ** 12)
    if not equal and not open_hi and hi < -room:
        return True
    if (not open_lo and lo > room) or (equal and not open_hi and hi < -room):
        return False
    return None


def _vantel_box_span(xs, q, c):
    # (least, greatest) of "q.x + c" over the variables' box, exactly; None for an open end.
    X = _vantel_exact
    lo = hi = X(c)
    for a, (lb, ub) in zip(q, _vantel_box(xs)):
        if not (abs(lb) < _VANTEL_INFINITE and abs(ub) < _VANTEL_INFINITE):
            return None
        a = X(a)
        ends = (a * X(lb), a * X(ub))
        lo, hi = lo + min(ends), hi + max(ends)
    return lo, hi


def _vantel_le(e, what, strict=False, negate=False, stated=False):
    # As _vantel_le_form, but a comparison refused there that its variables' box decides is decided.
    try:
        return _vantel_le_form(e, what, strict, negate, stated)
    except ValueError as refusal:
        if not getattr(refusal, '_vantel_numbers', False):
            raise
        e = _vl(e)
        sign = -1 if negate else 1
        terms = [(x, sign * a) for x, a in e.v.values() if a]
        if not terms or _vantel_nonfinite([a for _, a in terms] + [e.c]) is not None:
            raise
        decided = _vantel_box_decided([x for x, _ in terms], [a for _, a in terms], sign * e.c, strict=strict,
                                      exact=e.x)
        if decided is None:
            raise
        return decided


def _vantel_le_form(e, what, strict=False, negate=False, stated=False):
    # "e <= 0" (strict: "e < 0"; negate: of -e) as the rows and the check
    # read it: True or False when no variable is left, else a _VantelLe. Over
    # whole-valued variables with every number exact it is whole: times the
    # least common multiple of its coefficients' denominators, over their
    # greatest common divisor, its side the whole threshold (a strict side
    # the next one); any other is scaled by the power of ten that brings its
    # largest coefficient on a continuous variable between 1 and 10 (up only
    # as far as brings the largest of all there), a strict side held by the
    # margin in those units. Refused where the solvers cannot hold it: a whole side
    # no double holds only a stated row keeps, over shifted columns (the shift moves it exactly).
    e = _vl(e)
    F = fractions.Fraction
    sign = -1 if negate else 1
    xs, q = [], []
    for x, a in e.v.values():
        if a:
            xs.append(x)
            q.append(sign * a)
    c = sign * e.c
    if not isinstance(c, float) and abs(c) > _vantel_double_max_whole:
        c = math.inf if c > 0 else -math.inf  # past the doubles: the solvers' infinity
    if isinstance(c, float) and math.isinf(c) and _vantel_nonfinite(q) is None:
        # a side at infinity is no bound: e lies below (or above) every number, whatever its variables
        return c < 0
    _vantel_unread(e, what)
    if not xs:
        return c < 0 if strict else c <= 0
    if e.x and all(_vantel_integral(x) for x in xs):  # whole columns only
        fs = [_vantel_exact(a) for a in q]
        lcm = 1
        for f in fs:
            lcm = lcm * f.denominator // math.gcd(lcm, f.denominator)
        whole = [int(f * lcm) for f in fs]
        g = 0
        for w in whole:
            g = math.gcd(g, w)
        whole = [w // g for w in whole]
        side = -F(c) * lcm / g
        t = math.ceil(side) - 1 if strict else math.floor(side)
        if not all(_vantel_held(w) for w in whole):
            raise _vantel_refused(_vantel_past_exact(what))
        large = max(abs(w) for w in whole)
        if large >= _VANTEL_LARGEST:
            raise _vantel_refused(
                f'{what} has the coefficient {float(large)!r} in its whole form (its coefficients made whole and '
                'divided by their common divisor), past what the solvers hold (HiGHS refuses matrix entries of '
                '1e15 and more); rescale the data so that its coefficients lie within 1e14 of each other')
        box = _vantel_box(xs)
        if not _vantel_held(t) and not (stated and any(_vantel_shifted(lb, ub) for lb, ub in box)):
            raise _vantel_refused(_vantel_past_exact(what))
        if len(xs) > 1:
            # its terms over the box (a shifted column by its span): past 2**53 the doubles cannot tell its
            # whole numbers apart
            reach = sum(abs(w) * (ub - lb if _vantel_shifted(lb, ub) else max(abs(lb), abs(ub)))
                        for w, (lb, ub) in zip(whole, box) if abs(lb) < _VANTEL_INFINITE and abs(ub) < _VANTEL_INFINITE)
            if reach > _VANTEL_MAX_EXACT:
                raise _vantel_refused(
                    f'{what} has terms that reach {float(reach)!r} over the bounds of its variables in its whole '
                    "form (its coefficients made whole), past 2**53, where the solvers' doubles cannot tell its "
                    "whole numbers apart. Rescale the data or tighten the variables' bounds.")
        return _VantelLe(xs, [float(w) for w in whole], float(-t), -t, True, 1.0)
    # scaled by the largest coefficient on a continuous variable (whole-valued ones never loosen those, nor
    # does one its bounds fix, which takes one value), up only as far as the largest of all allows (a side
    # scaled past it outgrows the margin's doubles)
    continuous = [abs(F(a)) for x, a, (lb, ub) in zip(xs, q, _vantel_box(xs))
                  if not _vantel_integral(x) and not (lb == ub and abs(lb) < _VANTEL_INFINITE)]
    k = -_vantel_exp10(max(abs(F(a)) for a in q))
    if continuous:
        k = max(k, min(-_vantel_exp10(max(continuous)), 0))
    scale = F(10) ** k
    a = [float(F(v) * scale) for v in q]
    least = min(abs(v) for v in a)
    if least < _VANTEL_LEAST_SCALED:
        raise _vantel_refused(
            f'{what} has coefficients whose sizes span more than the solvers hold in one row: scaled so that its '
            'largest coefficient on a continuous variable is between 1 and 10, the '
            f'least is {least!r}, below {_VANTEL_LEAST_SCALED!r} (HiGHS drops coefficients of 1e-9 and less, which '
            "would make it another row); rescale the variables so that the row's coefficients lie within 1e8 of "
            'each other')
    largest = max(abs(v) for v in a)
    if largest >= _VANTEL_LARGEST:
        raise _vantel_refused(
            f'{what} has coefficients whose sizes span more than the solvers hold in one row: scaled so that its '
            f'largest coefficient on a continuous variable is between 1 and 10, the largest is {largest!r}, past '
            'what the solvers hold (HiGHS refuses matrix entries of 1e15 and more); rescale the variables so that '
            "the row's coefficients lie within 1e14 of each other")
    exact = F(c) * scale
    cs = float(exact)
    # t: the constant exactly where its double's shortest decimal is another number (past 15 digits, or no
    # decimal at all: 100/3), which a shift moves the side from (1500000000000000.37 reads back as ...0.2);
    # any other is read back from its double
    spelled = not (abs(exact.numerator) < 10 ** 15 and 10 ** 17 % exact.denominator == 0)
    if strict:
        if not _vantel_margin_holds(cs, _VANTEL_STRICT_MARGIN):
            raise _vantel_refused(_vantel_margin_lost(what, cs))
        cs += _VANTEL_STRICT_MARGIN
        exact += F(_VANTEL_STRICT_MARGIN)
    return _VantelLe(xs, a, cs, exact if spelled else None, False, _VANTEL_STRICT_MARGIN)


def _vantel_nonfinite(values):
    # The first number no double holds: NaN or an infinity (floats, from the data or the arithmetic of the
    # doubles), or an exact one past the doubles' range, as the infinity it is to the solvers.
    for v in values:
        if isinstance(v, float):
            return v
        if abs(v) > _vantel_double_max_whole:  # exactly: a Fraction compared with a float is made one
            return math.inf if v > 0 else -math.inf
    return None


def _vantel_unread(e, what):
    # Refuses a comparison that reads NaN or an infinite coefficient: an infinite side alone is no bound,
    # which the comparison's reading decides.
    coefs = [a for _, a in e.v.values()]
    side = [] if _vantel_nonfinite(coefs) is None and isinstance(e.c, float) and math.isinf(e.c) else [e.c]
    bad = _vantel_nonfinite(coefs + side)
    if bad is not None:
        raise _vantel_refused(f'{what} reads a value that is not a finite number ({bad!r}); rescale the data or the '
                              'model')


def _vantel_eq(e, what, stated=False):
    # "e == 0": a whole form's equality (False where its side is no whole
    # number), or the scaled row.
    e = _vl(e)
    xs = [x for x, a in e.v.values() if a]
    if isinstance(e.c, float) and math.isinf(e.c) and not any(isinstance(a, float) for _, a in e.v.values()):
        return False  # no value reaches infinity
    if not xs:
        if isinstance(e.c, float):
            raise _vantel_refused(f'{what} reads a value that is not a finite number ({e.c!r}); rescale the data or '
                                  'the model')
        return e.c == 0
    try:
        r = _vantel_le_form(e, what, stated=stated)
    except ValueError as refusal:
        if not getattr(refusal, '_vantel_numbers', False) or _vantel_nonfinite([a for _, a in e.v.values()]
                                                                                + [e.c]) is not None:
            raise
        if _vantel_box_decided(xs, [a for _, a in e.v.values() if a], e.c, equal=True, exact=e.x) is None:
            raise
        return False
    if r is True or r is False:
        return r
    if r.whole:
        # a.x <= floor(s) and a.x >= ceil(s): one row where s is whole
        other = _vantel_le(e, what, negate=True, stated=stated)
        if -other.t != r.t:
            return False
    return r


def _vantel_negation(r, what):
    # not (a.x + c <= 0), as "margin - (a.x + c) <= 0".
    c = r.margin - r.c
    if r.whole:
        t = 1 - r.t  # whole numbers, exactly
        if not _vantel_held(t):
            raise _vantel_refused(_vantel_past_exact(what))
        return _VantelLe(r.xs, [-v for v in r.a], float(t), int(t), True, r.margin)
    if not _vantel_margin_holds(-r.c, r.margin):
        raise _vantel_refused(_vantel_margin_lost(what, -r.c))
    return _VantelLe(r.xs, [-v for v in r.a], c, None, False, r.margin)


def _vantel_span(r):
    # (least, greatest) of a.x + c over the variables' bounds, exactly; None for an open end.
    return _vantel_box_span(r.xs, r.a, r.t if r.whole else r.c)


def _vantel_decided(r):
    # True or False where "a.x + c <= 0" reads so at every point of its
    # variables' box, else None: a whole form split at half its unit, a
    # scaled one only where its rows would decide it (<= 0 everywhere, or >=
    # its margin), so that a point inside the margin holds neither side
    # whether the box or the rows read it.
    if r is True or r is False:
        return r
    span = _vantel_span(r)
    if span is None:
        return None
    if r.whole:
        h = fractions.Fraction(r.margin) / 2
        return True if span[1] < h else False if span[0] >= h else None
    return True if span[1] <= 0 else False if span[0] >= fractions.Fraction(r.margin) else None


def _vantel_margin_holds(side, m):
    # The side moved by the margin m stays apart from it in doubles: by more
    # than the half where the check splits the two sides and the solver's tolerance.
    return (abs((side + m) - side) > _VANTEL_TRUTH_SPLIT * m + _VANTEL_FEASIBILITY
            and abs((side - m) - side) > _VANTEL_TRUTH_SPLIT * m + _VANTEL_FEASIBILITY)


def _vantel_margin_lost(what, side, m=_VANTEL_STRICT_MARGIN):
    gap = math.nextafter(abs(side), math.inf) - abs(side)
    return (f'{what} cannot hold its strict side apart from its threshold in double precision: the side holds by '
            f'the margin {m!r} (in the row\'s units: scaled so that its largest coefficient on a continuous '
            'variable is between 1 and 10), and next to a '
            f'threshold of size {abs(side)!r} doubles are {gap!r} apart, so the side would close onto the '
            'threshold (the solvers would accept the threshold itself). Rescale the data (larger units) so that its '
            'thresholds stay below about 1e11.')


def _vantel_past_exact(what):
    return (f'{what} compares integer variables with a whole number past 2**53 (after scaling to whole '
            'coefficients): the solvers cannot hold its whole numbers exactly. Rescale the data or bound its sides '
            'below 2**53.')


def _vantel_reach(what, e):
    # Refuses a comparison of a logical constraint (a truth, a conditional
    # row, a strict side) whose terms span _VANTEL_INFINITE over their
    # variables' bounds: the solvers read such numbers as infinite, and
    # Gurobi has answered an indicator over them wrong. The span, not the
    # size: columns far from zero are shifted.
    e = _vl(e)
    _vantel_unread(e, what)
    terms = [(x, a) for x, a in e.v.values() if a]
    span = 0.0
    for (_, a), (lb, ub) in zip(terms, _vantel_box([x for x, _ in terms])):
        if abs(lb) < _VANTEL_INFINITE and abs(ub) < _VANTEL_INFINITE:
            span += abs(float(a)) * (ub - lb)
    if not span < _VANTEL_INFINITE:
        raise _vantel_refused(f'{what} compares terms that span {span!r} over the bounds of their variables: the '
                              f'solvers read numbers of {_VANTEL_INFINITE!r} or more as infinite and cannot hold '
                              "such a comparison. Rescale the data (larger units) or tighten the variables' bounds")


def _vantel_add(r, sense, name):
    # Writes "a.x + c <= 0" (sense '<=') or "== 0" as a row; a whole side no
    # double holds moves as the number itself where its columns are shifted.
    t = gp.LinExpr(r.a, r.xs)
    c = model.addConstr(t <= -r.c if sense == '<=' else t == -r.c, name=name)
    if not _vantel_unmoved.get('spread') and _vantel_spread(r):
        _vantel_unmoved['spread'] = True
    if r.t is not None and not _vantel_held(r.t):
        _vantel_spelled.append((c, -r.t))
    return c


def _vantel_spread(r):
    # Whether the row spreads 1e7 wide, as solve's lowering reads it: a whole coefficient of 1e7 or more, or a
    # coefficient on an integer column 1e7 times the row's least (a big-M of 1e9 beside an order's 1).
    a = list(map(abs, r.a))  # never 0: a row's terms are its nonzero ones
    if not a or max(a) < _VANTEL_WHOLE_DOUBT * (1 if r.whole else min(a)):
        return False
    least = min(a)
    return r.whole or any(abs(v) >= _VANTEL_WHOLE_DOUBT * least for v, x in zip(r.a, r.xs) if _vantel_integral(x))


def _vantel_constr(r, sense='<='):
    t = gp.LinExpr(r.a, r.xs)
    return t <= -r.c if sense == '<=' else t == -r.c


def _vantel_bounding(c):
    # A stated row that bounds one variable by the data.
    _vantel_bounds.append(c)
    _vantel_unnarrowed.append(c)
    return c


def _vantel_narrow():
    # The variables' bounds narrowed by the statements that bound one variable by the data, as the lowering
    # narrows its columns before it reads any other statement: an integer variable to the whole numbers
    # within the bound as written, exactly; any other to the bound itself. Only ever narrowed (an empty
    # box is the solver's infeasible); the rows stay.
    F = fractions.Fraction
    model.update()
    for c in _vantel_unnarrowed:
        if isinstance(c, tuple):
            e, op = c
            terms = [(x, a) for x, a in e.v.values() if a]
            if len(terms) != 1 or _vantel_nonfinite([terms[0][1], e.c]) is not None:
                continue
            x, a = terms[0]
            q, op = -F(e.c) / F(a), {'<=': '>=', '>=': '<='}.get(op, op) if a < 0 else op
        else:
            row = model.getRow(c)
            if row.size() != 1 or row.getCoeff(0) == 0 or not math.isfinite(c.RHS):
                continue
            x, a = row.getVar(0), F(row.getCoeff(0))
            q, op = F(c.RHS) / a, {'<': '<=', '>': '>=', '=': '=='}[c.Sense]
            if a < 0:
                op = {'<=': '>=', '>=': '<='}.get(op, op)
        lb, ub = (q if op in ('>=', '==') else None), (q if op in ('<=', '==') else None)
        if _vantel_integral(x):
            lb = None if lb is None else math.ceil(lb)
            ub = None if ub is None else math.floor(ub)
            # a whole bound no double holds is left to the row
            if any(b is not None and not _vantel_held(b) for b in (lb, ub)):
                continue
        if lb is not None and float(lb) > x.LB:
            x.LB = float(lb)
        if ub is not None and float(ub) < x.UB:
            x.UB = float(ub)
    _vantel_unnarrowed.clear()
    model.update()


def _vantel_row(lhs, op, rhs, name, line, stated=True, bounding=False):
    # A row "lhs op rhs" as solve's lowering writes it (_vantel_le): stated,
    # or asserted by a logical constraint, which keeps its whole side as
    # written.
    what = _vantel_where(f'the constraint {name!r}', line)
    e = _vl(lhs) - _vl(rhs)
    if not [a for _, a in e.v.values() if a]:
        # numbers alone: an empty row, which the solver holds within its tolerance
        c = e.c
        if isinstance(c, float) and math.isnan(c):
            raise _vantel_refused(f'{what} reads a value that is not a finite number ({c!r}); rescale the data or '
                                  'the model')
        if isinstance(c, float) and math.isinf(c):
            # infinity is no bound: the row holds everywhere or nowhere
            if not {'<=': c < 0, '<': c < 0, '>=': c > 0, '>': c > 0}.get(op, False):
                model.addConstr(gp.LinExpr() >= 1, name=name)
            return
        c = float(c)
        m = _VANTEL_STRICT_MARGIN if op in ('<', '>') else 0.0
        if op in ('<', '<='):
            model.addConstr(gp.LinExpr() <= -c - m, name=name)
        elif op in ('>', '>='):
            model.addConstr(gp.LinExpr() <= c - m, name=name)
        else:
            model.addConstr(gp.LinExpr() == -c, name=name)
        short = abs(c) if op == '==' else c + m if op in ('<', '<=') else m - c
        if short > _VANTEL_FEASIBILITY and not _vantel_empty:
            # No point holds it: the model is infeasible, and this is why.
            side = repr(-c)
            _vantel_empty.append(f'{what[:1].upper()}{what[1:]} has no decision variable left once its sums are '
                                 f'taken over the data: it reads 0 {op} {side[:-2] if side.endswith(".0") else side}, '
                                 'which no point holds, so the model is infeasible.')
            print(_vantel_empty[0])
        return
    if bounding:
        _vantel_bounds.append((e, op))
        _vantel_unnarrowed.append((e, op))
    try:
        if op == '==':
            r = _vantel_eq(e, what, stated=stated)
        else:
            r = _vantel_le(e, what, strict=op in ('<', '>'), negate=op in ('>', '>='), stated=stated)
    except ValueError as refusal:
        _vantel_wait(refusal, e, op, name)
        return
    if r is False:
        model.addConstr(gp.LinExpr() >= 1, name=name)
    elif r is not True:
        _vantel_add(r, '==' if op == '==' else '<=', name)


def _vantel_finite(e, name, line):
    # One side of a row (name None: the objective), refused when a coefficient
    # or its constant is not a finite number: Gurobi drops a NaN term without a
    # word and refuses an infinite one without naming the row or its line.
    if isinstance(e, _VL):
        bad = _vantel_nonfinite([a for _, a in e.v.values()] + [e.c])
    elif isinstance(e, gp.LinExpr):
        bad = next((v for v in [e.getConstant()] + [e.getCoeff(i) for i in range(e.size())]
                    if not math.isfinite(v)), None)
    elif isinstance(e, float):
        bad = None if math.isfinite(e) else e
    else:
        return e
    if bad is not None:
        what = 'The objective' if name is None else f'The constraint {name!r}'
        part = 'constant' if name is None else 'side'
        raise _vantel_refused(f'{_vantel_where(what, line)} has a coefficient or {part} that is not a finite number '
                              f'({bad!r}); rescale the data or the model')
    return e


# The objective as written: its costs and constant exactly (each number the
# decimal it is written as, a number of gurobipy's doubles the shortest
# decimal it prints), kept for its value at a point (_vantel_objective) and
# for the solve (_vantel_solve), which gives Gurobi its costs; Gurobi gets
# its sense now. Refused where a cost or the constant is not a finite number,
# or a cost is infinite to HiGHS (_vantel_cost_scale).
def _vantel_objective_set(e, sense, line=None):
    F = fractions.Fraction
    printed = {}  # a cost -> the decimal it prints (costs repeat: each is read once)

    def read(a):
        # a float as the decimal it prints (a whole one below 2**53 prints itself); NaN and infinities
        # stay, for the refusal
        if not isinstance(a, float) or not math.isfinite(a):
            return a
        v = printed.get(a)
        if v is None:
            v = printed[a] = int(a) if a.is_integer() and abs(a) < _VANTEL_MAX_EXACT else F(repr(a))
        return v
    if isinstance(e, gp.Var):
        terms, c = {id(e): [e, 1]}, 0
    elif isinstance(e, gp.LinExpr):
        terms, c = {}, read(e.getConstant())
        for i in range(e.size()):
            x, a = e.getVar(i), read(e.getCoeff(i))
            t = terms.get(id(x))
            if t is None:
                terms[id(x)] = [x, a]
            else:
                t[1] += a
    elif isinstance(e, (int, float)):
        terms, c = {}, read(e)
    else:  # an exact expression of the rows' helpers
        terms, c = e.v, e.c
    bad = _vantel_nonfinite([a for _, a in terms.values()] + [c])
    if bad is not None:
        raise _vantel_refused(f"{_vantel_where('The objective', line)} has a coefficient or constant that is not a "
                              f'finite number ({bad!r}); rescale the data or the model')
    # a cost read above is an int or a Fraction already
    exact = [(x, a if type(a) is int or type(a) is F else F(a)) for x, a in terms.values() if a]
    try:
        _vantel_unmoved['scale'] = _vantel_cost_scale([a for _, a in exact], _VANTEL_COST_LEAST, _VANTEL_INFINITE,
                                                      _VANTEL_COST_TOLD)
    except ValueError as e:
        raise _vantel_refused(str(e).replace('The objective', _vantel_where('The objective', line), 1)) from None
    _vantel_unmoved['objective'] = (exact, F(c))
    model.setObjective(gp.LinExpr(), sense)


# Logical forms. A truth is 0, 1 or a binary variable that is 1 exactly when
# its condition holds. A comparison is read as _vantel_le reads it, both its
# sides: "e <= 0" while its binary is 1, "e >= margin" while it is 0 (the
# margin 1 of a whole form, kMargin of a scaled one), written as a big-M row
# over a whole form whose box gives a small M, else as an indicator constraint.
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


def _vantel_const(t):
    # The number a truth is when it holds no variable, else None.
    if isinstance(t, (int, float)):
        return t
    if isinstance(t, _VL) and not [a for _, a in t.v.values() if a]:
        return t.c
    return None


def _vantel_binary(name):
    z = model.addVar(vtype=GRB.BINARY, name=_vantel_vname(name))
    _vantel_bins.add(id(z))
    return z


def _vantel_big_m(r, reach):
    # The most "a.x + c" (r) takes over its variables' box, within what the model's rows let e take where
    # reach is (e, lo, hi): r is e scaled (and maybe negated) and moved by a constant. None: unbounded.
    F = fractions.Fraction
    span = _vantel_span(r)
    most = None if span is None else span[1]
    if reach is not None:
        e, lo, hi = reach
        coefs = {id(x): a for x, a in _vl(e).v.values() if a}
        a0 = coefs.get(id(r.xs[0])) if r.xs else None
        if a0 and all(v is not None and math.isfinite(v) for v in (lo, hi)):
            ratio = F(r.a[0]) / F(a0)
            moved = (F(r.t) if r.whole else F(r.c)) - ratio * F(_vl(e).c)
            top = max(ratio * F(lo), ratio * F(hi)) + moved
            most = top if most is None else min(most, top)
    return most


def _vantel_when(b, val, r, name, what=None, reach=None):
    # b == val forces "a.x + c <= 0" (r): a big-M row where r is whole and
    # its box gives an M of at most _VANTEL_BIG_M, else an indicator. An M of
    # 1e15 or more over the box (and what the rows let e take, reach: (e, lo,
    # hi)) is refused, as solve's lowering refuses the big-M it would write:
    # one rule for both back ends.
    name = _vantel_cname(name)
    if r is True:
        return
    if r is False:
        model.addConstr(b == 1 - val, name=name)
        return
    most = _vantel_big_m(r, reach)
    if most is not None and most >= _VANTEL_LARGEST:
        raise _vantel_refused(
            f'{what or f"the row {name!r}"} needs the big-M {float(most)!r} over the bounds of its variables, past '
            'what the solvers hold (HiGHS refuses matrix entries of 1e15 and more): tighten the variables\' bounds '
            'or rescale the data')
    span = _vantel_span(r) if r.whole else None
    if span is not None:
        up = math.ceil(span[1])
        if up <= 0:
            return
        if up <= _VANTEL_BIG_M:
            # a.x + c <= up * (1 - b) (val 1) or up * b (val 0): over val 1 the row's constant is c - up, which
            # a double must hold (past 2**53, a big-M larger by what brings it down to the double below it)
            if val and not _vantel_held(r.t - up):
                below = int(float(r.t - up))
                if below > r.t - up:
                    below = int(math.nextafter(float(below), -math.inf))
                up = r.t - below
            rhs = float(up - r.t) if val else float(-r.t)
            model.addConstr(gp.LinExpr(r.a + [up if val else -up], r.xs + [b]) <= rhs, name=name)
            if max(map(abs, r.a)) >= _VANTEL_WHOLE_DOUBT:
                _vantel_unmoved['spread'] = True
            return
    t = gp.LinExpr(r.a, r.xs)
    # Gurobi's presolve has been seen to cut feasible points off models whose
    # indicator constraints have coefficients of a thousand or more, reporting
    # OPTIMAL at a worse objective: such a model is solved without it (which
    # costs much on others, so they keep it).
    if model.Params.Presolve != 0 and any(abs(v) >= _VANTEL_PRESOLVE_COEF for v in r.a):
        _vantel_set(model, 'Presolve', 0)
    model.addGenConstrIndicator(b, val, t <= -r.c, name=name)


def _vantel_sides(e, op, what, need=3):
    # The rows of "e op 0" holding (on) and failing (off), each "... <= 0",
    # True or False where the box decides it: '<=' is e's, '>=' -e's, '<' the
    # failing of -e's, '>' the failing of e's. need: 1 on, 2 off, 3 both; a
    # side not needed is None (as solve's lowering, which writes none).
    if need == (1 if op in ('<', '>') else 2) and e.x and all(
            _vantel_integral(x) for x, a in e.v.values() if a):
        # A strict side alone, over whole-valued variables, is read at once, as a stated row reads it: its
        # own next whole number, which a double may hold where the opposite side's is past them.
        r = _vantel_le(e, what, strict=True, negate=op in ('>', '<='))
        d = _vantel_decided(r)
        if need == 1:
            return (r, None) if d is None else (d, not d)
        return (None, r) if d is None else (not d, d)
    if op in ('<=', '>'):
        r = _vantel_le(e, what)
    else:
        r = _vantel_le(e, what, negate=True)
    d = _vantel_decided(r)
    if d is not None:
        holds = d if op in ('<=', '>=') else not d
        return holds, not holds
    plain = op in ('<=', '>=')
    n = _vantel_negation(r, what) if need & (2 if plain else 1) else None
    return (r, n) if plain else (n, r)


def _vantel_truth(e, op, lo, hi, name, sides=3, line=None, within=None):
    # The truth of "e op 0". sides: 1 writes that it is 1 only where the
    # comparison holds, 2 that it is 0 only where it fails, 3 both (a use
    # that only gains from a larger truth needs 1, from a smaller one 2).
    # within: the constraint's name, for a refusal.
    what = _vantel_where(f'the comparison of {name!r}' + (f' in the constraint {within!r}' if within else ''), line)
    e = _vl(e)
    if not [a for _, a in e.v.values() if a]:
        c = e.c
        holds = {'<=': c <= 0, '<': c < 0, '>=': c >= 0, '>': c > 0, '==': c == 0, '!=': c != 0}[op]
        return 1 if holds else 0
    _vantel_reach(what, e)
    ne = op == '!='
    try:
        if op in ('==', '!='):
            # the sides' rows for the equality's truth (1) and its failing (2)
            need = ((sides & 1) << 1 | (sides & 2) >> 1) if ne else sides
            below, above = _vantel_sides(e, '<=', what, need), _vantel_sides(e, '>=', what, need)
        else:
            on, off = _vantel_sides(e, op, what, sides)
    except ValueError as refusal:
        return _vantel_wait(refusal, e, op, lambda: _vantel_binary(name))
    if op in ('==', '!='):
        if below[0] is False or above[0] is False:
            return 1 if op == '!=' else 0
        if below[0] is True and above[0] is True:
            return 0 if op == '!=' else 1
        z = _vantel_binary(name)
        # z (or 1 - z for '!=') is 1 where both sides hold; else one fails, picked by p or q.
        reach = (e, lo, hi)
        if sides & (2 if ne else 1):
            _vantel_when(z, 0 if ne else 1, below[0], _vantel_named(name, '_le'), what, reach)
            _vantel_when(z, 0 if ne else 1, above[0], _vantel_named(name, '_ge'), what, reach)
        if sides & (1 if ne else 2):
            p, q = _vantel_binary(_vantel_named(name, '_p')), _vantel_binary(_vantel_named(name, '_q'))
            model.addConstr(p + q == z if ne else z + p + q == 1, name=_vantel_cname(_vantel_named(name, '_pick')))
            _vantel_when(p, 1, above[1], _vantel_named(name, '_above'), what, reach)
            _vantel_when(q, 1, below[1], _vantel_named(name, '_below'), what, reach)
        return z
    if on is True or on is False:
        return 1 if on is True else 0
    z = _vantel_binary(name)
    if sides & 1:
        _vantel_when(z, 1, on, _vantel_named(name, '_on'), what, (e, lo, hi))
    if sides & 2:
        _vantel_when(z, 0, off, _vantel_named(name, '_off'), what, (e, lo, hi))
    return z


def _vantel_not(t, name):
    c = _vantel_const(t)
    if c is not None:
        return 0 if c else 1
    z = _vantel_binary(name)
    model.addConstr(z + _vantel_lin(t) == 1, name=_vantel_cname(_vantel_named(name, '_is')))
    return z


def _vantel_term(t, name):
    # A truth that may be a number (a ground condition, `true`).
    return t


def _vantel_and(a, b, name):
    for x, y in ((a, b), (b, a)):
        c = _vantel_const(x)
        if c is not None:
            return y if c else 0
    a, b = _vantel_lin(a), _vantel_lin(b)
    z = _vantel_binary(name)
    model.addConstr(z <= a, name=_vantel_cname(_vantel_named(name, '_l')))
    model.addConstr(z <= b, name=_vantel_cname(_vantel_named(name, '_r')))
    model.addConstr(z >= a + b - 1, name=_vantel_cname(_vantel_named(name, '_both')))
    return z


def _vantel_or(a, b, name):
    for x, y in ((a, b), (b, a)):
        c = _vantel_const(x)
        if c is not None:
            return 1 if c else y
    a, b = _vantel_lin(a), _vantel_lin(b)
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
    if isinstance(t, gp.LinExpr):
        if t.size() == 1 and t.getCoeff(0) == 1 and t.getConstant() == 0:
            return t.getVar(0), 1
        if t.size() == 1 and t.getCoeff(0) == -1 and t.getConstant() == 1:
            return t.getVar(0), 0
    b = _vantel_binary(_vantel_named(var, '_if'))
    model.addConstr(b == _vantel_lin(t), name=_vantel_cname(_vantel_named(var, '_if_is')))
    return b, 1


def _vantel_imply(t, e, op, lo, hi, var, name, line=None):
    # t == 1 forces "e op 0"; '!=' holds by one of its strict sides, picked
    # by the binaries var_p and var_q. line: the constraint's, for a refusal.
    b, val = _vantel_literal(t, var)
    what = _vantel_where(f'the constraint {name!r}', line)
    e = _vl(e)
    name = _vantel_cname(name)
    if not [a for _, a in e.v.values() if a]:
        c = e.c
        if isinstance(c, float) and math.isnan(c):
            raise _vantel_refused(f'{what} reads a value that is not a finite number ({c!r}); rescale the data or '
                                  'the model')
        # numbers alone, an infinity among them (infinity is no bound: 0 <= infinity holds)
        holds = {'<=': c <= 0, '<': c < 0, '>=': c >= 0, '>': c > 0, '==': c == 0, '!=': c != 0}[op]
        if not holds and (b is not None or val):
            model.addConstr(gp.LinExpr() >= 1 if b is None else b == 1 - val, name=name)
        return
    if b is not None or op == '!=':
        # not a row of its own: a conditional one, or a '!=''s
        _vantel_reach(what, e)
    if b is None and not val:
        # Never forced (its condition never holds), yet refused where solve refuses it: solve reads the
        # comparison's own row (a '!=''s sides), never its negation, which nothing here needs.
        try:
            if op == '==':
                _vantel_eq(e, what)
            else:
                _vantel_sides(e, '<=' if op == '!=' else op, what, 3 if op == '!=' else 1)
        except ValueError as refusal:
            _vantel_wait(refusal, e, op)
        return
    if op != '!=' and b is None:
        # an asserted row, a strict side by its own reading
        _vantel_row(e, op, 0, name, line, stated=False)
        return
    try:
        if op == '!=':
            below, above = _vantel_sides(e, '<=', what, 2), _vantel_sides(e, '>=', what, 2)
        elif op == '==':
            below, above = _vantel_sides(e, '<=', what, 1), _vantel_sides(e, '>=', what, 1)
            rows = [below[0], above[0]]
        else:
            rows = [_vantel_sides(e, op, what, 1)[0]]
    except ValueError as refusal:
        _vantel_wait(refusal, e, op, (b, val, name))
        return
    if op == '!=':
        # holds where e >= margin (p) or e <= -margin (q)
        if below[1] is True or above[1] is True:
            return
        if below[1] is False and above[1] is False:
            model.addConstr(gp.LinExpr() >= 1 if b is None else b == 1 - val, name=name)
            return
        p, q = _vantel_binary(_vantel_named(var, '_p')), _vantel_binary(_vantel_named(var, '_q'))
        model.addConstr(p + q == (1 if b is None else b if val else 1 - b), name=name)
        _vantel_when(p, 1, below[1], _vantel_named(var, '_above'), what, (e, lo, hi))
        _vantel_when(q, 1, above[1], _vantel_named(var, '_below'), what, (e, lo, hi))
        return
    for r in rows:
        if b is not None:
            _vantel_when(b, val, r, name, what, (e, lo, hi))
        elif r is False:
            model.addConstr(gp.LinExpr() >= 1, name=name)
        elif r is not True:
            _vantel_add(r, '<=', name)


def _vantel_held_apart(e, op, lo, hi, name, line=None):
    # A strict condition written as its contrapositive (its negation's row
    # alone) is refused where doubles lose its margin, as solve refuses it,
    # unless the box decides it; a '!=' by both its sides. A whole form has
    # no margin: its row is exact, and the next whole number is never written.
    what = _vantel_where(f'the constraint {_vantel_cname(name)!r}', line)
    e = _vl(e)
    if not [a for _, a in e.v.values() if a]:
        return
    try:
        for side in ('<=', '>=') if op == '!=' else (op,):
            r = _vantel_le(e, what, negate=side in ('>=', '<'))
            if not (isinstance(r, _VantelLe) and r.whole):
                _vantel_sides(e, side, what)
    except ValueError as refusal:
        _vantel_wait(refusal, e, op)


def _vantel_require(e, op, lo, hi, var, name, line=None):
    # "e op 0" holds.
    _vantel_imply(1, e, op, lo, hi, var, name, line)


def _vantel_one(name):
    # A truth that always holds.
    return 1


def _vantel_zero(name):
    # A truth that never holds.
    return 0


def _vantel_lin(t):
    # A truth or side as gurobipy holds it.
    if isinstance(t, _VL):
        return gp.LinExpr([float(a) for _, a in t.v.values()], [x for x, _ in t.v.values()]) + float(t.c)
    return t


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
        xs = list(v.values())
        for s in range(0, len(xs), _VANTEL_CHUNK):
            model.setAttr('VarName', xs[s:s + _VANTEL_CHUNK], names[s:s + _VANTEL_CHUNK])
    return v


# A block of columns added _VANTEL_CHUNK at a time, each chunk updated in: one
# call of gurobipy's (the add, the update) runs to its end, and a time limit
# or Ctrl-C is seen between calls. The same columns, keys, names, bounds and
# order as model.addVars(keys, **kw): a bound given per key (a dict) is read
# by key, one given by position (a list) in slices; a list of another length
# than the keys goes to one call, which refuses it. Keys given by an iterator
# are taken a chunk at a time too: a list of 9,000,000 keys made at once holds
# the interpreter for 1.5 s, where no stop is seen.
def _vantel_add_vars(keys, **kw):
    if not isinstance(keys, (range, list)) and not any(isinstance(b, (list, tuple)) for b in kw.values()):
        rest = iter(keys)
        part = list(itertools.islice(rest, _VANTEL_CHUNK))
        more = list(itertools.islice(rest, _VANTEL_CHUNK))
        if not more:
            return model.addVars(part, **kw)
        v = gp.tupledict()
        while part:
            v.update(model.addVars(part, **kw))
            model.update()
            part, more = more, list(itertools.islice(rest, _VANTEL_CHUNK))
        return v
    keys = keys if isinstance(keys, (range, list)) else list(keys)
    n = len(keys)
    if n <= _VANTEL_CHUNK or any(isinstance(b, (list, tuple)) and len(b) != n for b in kw.values()):
        return model.addVars(keys, **kw)
    v = gp.tupledict()
    for s in range(0, n, _VANTEL_CHUNK):
        given = {a: b[s:s + _VANTEL_CHUNK] if isinstance(b, (list, tuple)) else b for a, b in kw.items()}
        v.update(model.addVars(keys[s:s + _VANTEL_CHUNK], **given))
        model.update()
    return v


def _vantel_kept():
    # The settings of the environment every solve of the program keeps: limits, logging and threads.
    return ('TimeLimit', 'NodeLimit', 'IterationLimit', 'BarIterLimit', 'SolutionLimit', 'BestObjStop',
            'BestBdStop', 'WorkLimit', 'MemLimit', 'SoftMemLimit', 'OutputFlag', 'LogToConsole', 'LogFile',
            'DisplayInterval', 'Threads', 'ThreadLimit', 'ConcurrentMIP')


# Settings. A gurobi.env (or the default environment) may set a program's
# speed, logging, threads and limits: the parameters below, each solved with
# at its extreme values on models whose answers are known (LP, knapsack,
# indicator, unbounded LP and MIP, infeasible LP), none of which they moved;
# and where the solve runs and under which licence, read only when the
# environment starts. Any other parameter set there is reset to what the
# program takes before the solve, with a notice: one a later Gurobi adds is
# reset until it is checked. The value: None for any, else the values allowed.
def _vantel_allowed():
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
    allowed = dict.fromkeys(_vantel_kept() + speed + _vantel_connection())
    # Not the first-order method (6) nor what this Gurobi numbers past it.
    allowed['Method'] = (-1, 0, 1, 2, 3, 4, 5)
    allowed['NodeMethod'] = (-1, 0, 1, 2)
    return allowed


# Allowed settings whose largest values keep Gurobi running past its time limit, where it looks neither at
# the limit nor at a request to stop (a 500-variable facility model with indicator rows, limit 5 s: Threads
# 1024 with NumericFocus 2 ran 30 s, DegenMoves 2000000000 with NumericFocus 2 or Threads 1 past a minute):
# the most the program takes of each, and why. (ThreadLimit, read only when the environment starts, caps
# the threads and starts none.)
def _vantel_bounded():
    import os
    cores = os.cpu_count() or 1
    threads = (f'Gurobi starts more threads than the {cores} processors here only slowly, looking neither at its '
               'time limit nor at a request to stop meanwhile')
    return {'Threads': (cores, threads),
            'DegenMoves': (1000, 'Gurobi makes its degenerate moves at the root looking neither at its time limit '
                                 'nor at a request to stop (1000 of them take a fraction of a second)')}


def _vantel_connection():
    # Where the solve runs and under which licence: read when the environment starts.
    return ('ComputeServer', 'ServerPassword', 'ServerTimeout', 'TokenServer', 'UserName', 'LicenseID', 'JobID',
            'CSManager', 'CSAPIAccessID', 'CSAPISecret', 'CSAuthToken', 'CSAppName', 'CSBatchMode', 'CSClientLog',
            'CSGroup', 'CSIdleTimeout', 'CSPriority', 'CSQueueTimeout', 'CSRouter', 'CSTLSInsecure',
            'CloudAccessID', 'CloudSecretKey', 'CloudHost', 'CloudPool', 'WLSAccessID', 'WLSSecret', 'WLSToken',
            'WLSTokenDuration', 'WLSTokenRefresh', 'WLSProxy', 'WLSConfig', 'WorkerPool', 'WorkerPassword')


# Why the program holds its own value of a pinned parameter, or takes no
# other than its default of one it resets, for the notice that says so.
def _vantel_why(name, otherwise):
    return {
        'Cutoff': 'with a cutoff a MIP whose optimum misses it is reported INFEASIBLE',
        'ObjScale': 'a scaled objective can make a point look optimal that is not',
        'OptimalityTarget': 'the program reports the global optimum',
        'IgnoreNames': "the results are read by the variables' names",
        'UpdateMode': 'the program names new variables before an update',
        'IntegralityFocus': 'the rows of logical constraints switch on binaries, which must hold once they are '
                            'rounded to whole values',
        'Method': 'the methods a program takes are -1 to 5 (the first-order method, 6, holds its optimum only '
                  'within tolerances of its own)',
        'NodeMethod': 'the node methods a program takes are -1 to 2',
        'ResultFile': 'Gurobi would write a file of its own and stop the solve where it cannot (the point is in '
                      "the results, 'solution', which an exported program can write where it likes)",
        'SolFiles': 'Gurobi would write files of its own and stop the solve where it cannot (the point is in the '
                    "results, 'solution', which an exported program can write where it likes)",
    }.get(name, otherwise)


def _vantel_quiet():
    # The parameters the program sets go in without Gurobi's "Set parameter"
    # lines; its log stays as the environment asks.
    import contextlib
    import io
    return contextlib.redirect_stdout(io.StringIO())


def _vantel_set(m, name, value):
    with _vantel_quiet():
        m.setParam(name, value)


def _vantel_settings(m):
    # The program's own values of the pinned parameters, with a notice where
    # the environment asked for another; what the environment set outside
    # the allowed settings reset to the default, with a notice naming what
    # the program takes instead. One Gurobi reads only when the environment
    # starts cannot be reset: the program stops, naming it.
    allowed = _vantel_allowed()
    bounded = _vantel_bounded()
    env = _vantel_env_file()
    said = []
    with _vantel_quiet():
        for name in list(_vantel_pinned):
            if not hasattr(GRB.Param, name):
                del _vantel_pinned[name]  # not a parameter of this Gurobi
                continue
            _, _, value, _, _, default = m.getParamInfo(name)
            want = _vantel_pinned[name]
            asked = _vantel_asked(env, name, value, default)
            if asked != want and (value != default or name.lower() in env):
                why = _vantel_why(name, 'the tolerances and gaps a point is held to decide what OPTIMAL means')
                said.append(_vantel_notice(env, name, asked, f'{why}, so the program takes {name} {want!r} instead'))
            m.setParam(name, want)
        for name in dir(GRB.Param):
            if name.startswith('_') or name in _vantel_pinned:
                continue
            try:
                _, _, value, _, _, default = m.getParamInfo(name)
            except gp.GurobiError:
                continue  # not a parameter of a model
            values = allowed.get(name, ())
            if value == default or name in allowed and (values is None or value in values):
                most, why = bounded.get(name, (None, None))
                if most is not None and value > most:
                    m.setParam(name, most)
                    said.append(_vantel_notice(env, name, _vantel_asked(env, name, value, default),
                                               f'{why}, so the program takes {name} {most!r} instead'))
                continue
            try:
                m.setParam(name, default)
            except gp.GurobiError as e:
                where = 'gurobi.env' if name.lower() in env else 'the Gurobi environment'
                raise RuntimeError(f'The parameter {name}, set in {where}, can change what a status means and is '
                                   'not among those a program takes from there (speed, logging, threads, limits), '
                                   f'and Gurobi cannot reset it once the environment has started ({e}): remove it '
                                   f'from {where}') from e
            why = _vantel_why(name, 'it can change what a status means and is not among those a program takes '
                                    'from there (speed, logging, threads, limits)')
            said.append(_vantel_notice(env, name, _vantel_asked(env, name, value, default),
                                       f'{why}, so the program leaves it unset' if default == ''
                                       else f'{why}, so the program takes {name} {default!r} (its default) instead'))
    for line in said:
        print(line)


def _vantel_asked(env, name, value, default):
    # The value asked of a parameter the model holds at `value`: the one the
    # gurobi.env writes where Gurobi refused it (the model then holds the
    # default), else the model's.
    text = env.get(name.lower())
    if text is None or value != default:
        return value
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def _vantel_notice(env, name, asked, then):
    where = 'gurobi.env' if name.lower() in env else 'the Gurobi environment'
    return f'Vantel/Gurobi: the parameter {name}, set in {where}, asks for {asked!r}: {then}'


def _vantel_concurrent(m):
    # Gurobi refuses to solve a MIP with more concurrent solves than the
    # threads it may use (Threads 1 runs them one after another, whatever
    # their number): as many as the threads allow, with a notice.
    m.update()
    if not m.IsMIP or not hasattr(GRB.Param, 'ConcurrentMIP'):
        return
    held = {n: m.getParamInfo(n)[2] if hasattr(GRB.Param, n) else 0 for n in ('Threads', 'ThreadLimit')}
    room = [t for t in held.values() if t > 0]
    concurrent = m.getParamInfo('ConcurrentMIP')[2]
    if held['Threads'] == 1 or not room or concurrent <= min(room):
        return
    _vantel_set(m, 'ConcurrentMIP', min(room))
    print(_vantel_notice(_vantel_env_file(), 'ConcurrentMIP', concurrent,
                         f'Gurobi runs that many MIP solves at once only on as many threads, and it may use '
                         f'{min(room)}, so the program takes ConcurrentMIP {min(room)} instead'))


def _vantel_env_text():
    # The text of the gurobi.env of the working directory, None without one.
    try:
        with open('gurobi.env', encoding='utf-8', errors='replace') as f:
            return f.read()
    except OSError:
        return None


def _vantel_env_lines():
    # The settings of the gurobi.env Gurobi read when it started in this
    # process (the working directory's where it has not started), as Gurobi
    # reads them: (name, value) per line, the two apart by blanks or by one
    # '=' between blanks; a line that starts with '#' a comment.
    import re
    read = _vantel_env_started() is not False and hasattr(gp, '_vantel_env_read')
    found = []
    for line in ((gp._vantel_env_read if read else _vantel_env_text()) or '').splitlines():
        words = re.match(r'\s*([^\s=]+)\s*=?\s*(\S*)', line)
        if words and not words.group(1).startswith('#'):
            found.append(words.groups())
    return found


def _vantel_env_file():
    # What the gurobi.env sets, by lower-case name (Gurobi's names are read
    # so): the last line that names a parameter stands.
    return {name.lower(): value for name, value in _vantel_env_lines()}


def _vantel_env_started():
    # Whether Gurobi's default environment has started in this process (and
    # read gurobi.env then); None where this gurobipy does not tell.
    inner = getattr(gp, 'gurobi', None)
    return None if inner is None or not hasattr(inner, '_defaultenv') else inner._defaultenv is not None


def _vantel_unrecorded():
    # Refuses a gurobi.env by which Gurobi, started now, would record every
    # call it takes (Record, as Gurobi's own reader of the file reads it).
    try:
        env = gp.Env(empty=True)
        try:
            env.readParams('gurobi.env')
            records = env.getParam('Record') == 1
        finally:
            env.dispose()
    except gp.GurobiError:  # no file, or one Gurobi cannot read
        return
    if records:
        raise RuntimeError('The parameter Record, set in gurobi.env, makes Gurobi record every call it takes into a '
                           'file of the working folder, and Gurobi reads it only when its environment starts, so the '
                           'program cannot reset it: remove it from gurobi.env (Gurobi was not started, and no file '
                           'was written)')


class _VantelUnavailable(RuntimeError):
    # Gurobi cannot run the model here: no licence that allows it, or no
    # server where the settings send the solve.
    _vantel_unavailable = True


def _vantel_model(name, prefix):
    # The program's model. A gurobi.env that asks Gurobi to record its calls
    # (Record, read only when the environment starts) is refused before
    # Gurobi starts, so that no recording is left behind. Where the
    # environment leaves Gurobi no memory even for an empty model (MemLimit in
    # a gurobi.env), the program reports the memory limit's status as a solve
    # that runs out of memory does (prefix: that of a status reported by
    # number) and ends. Gurobi that cannot start (no licence, no server where
    # the settings send the solve) is said with those settings.
    # Gurobi reads gurobi.env once, when it starts in a process: a file
    # written or changed after that is said, not read.
    text, started = _vantel_env_text(), _vantel_env_started()
    if not started and (started is False or not hasattr(gp, '_vantel_env_read')):
        _vantel_unrecorded()
        gp._vantel_env_read = text
    elif not hasattr(gp, '_vantel_env_read'):
        gp._vantel_env_read = text  # started before any program: as it reads now
    elif gp._vantel_env_read != text:
        print('Vantel/Gurobi: the gurobi.env of the working directory was ' +
              ('removed' if text is None else 'written or changed') + ' after Gurobi started in this process, and '
              'Gurobi reads it only when it starts: this solve takes the settings it read then. Start a new Python '
              'process (restart the kernel) to solve with the file as it is now')
    try:
        return gp.Model(name)
    except gp.GurobiError as e:
        if e.errno != GRB.Error.OUT_OF_MEMORY:
            env = _vantel_env_file()
            named = [n for n in _vantel_connection() if n.lower() in env]
            where = (f' The settings of gurobi.env that choose where Gurobi runs and under which licence '
                     f'({", ".join(named)}) are read when it starts: check them or remove them.' if named else '')
            raise _VantelUnavailable(f'Gurobi could not start ({e}; error {e.errno}).{where} Without Gurobi, solve '
                                     "the model with the SciPy back end (solver='scipy')") from None
    print('Gurobi ran out of memory')
    print(f'Optimization ended with status {GRB.MEM_LIMIT}')
    results_container['gurobi_output'] = {'status': f'{prefix}{GRB.MEM_LIMIT}'}
    raise SystemExit(0)


# The program's one clock over its solves: Gurobi counts its TimeLimit from each optimize, and a program
# solves again where a status needs deciding, polishes and splits. The solve section starts the clock at
# the model's TimeLimit ('until'); each solve gets what is left of it, the polish of an optimum found in
# time ('keeping': when it started) up to _VANTEL_KEEP seconds from its start whatever is left (that
# optimum stays the answer). 'solving': the model being solved, which a caller's watch stops at its own
# deadline ('stopped': it did; an INTERRUPTED otherwise is a Ctrl-C); 'started': the first solve has begun
# (until then the watch stops the program as it stops its build).
_vantel_clock = {}
_VANTEL_KEEP = 1.0
_vantel_confirming = []  # the copy whose better point is being searched around (no search within it)
_vantel_unproven = []  # the limit that stopped the confirmation of an optimum: the answer's status


def _vantel_start_clock(m):
    import time
    limit = m.Params.TimeLimit
    _vantel_clock['until'] = time.monotonic() + limit if limit < GRB.INFINITY else None


def _vantel_timed(m, callback=None):
    import time
    clock = _vantel_clock
    now = time.monotonic()
    if clock.get('until') is not None:
        left = clock['until'] - now
        if clock.get('keeping') is not None:
            left = max(left, clock['keeping'] + _VANTEL_KEEP - now)
        _vantel_set(m, 'TimeLimit', max(left, 0.0))
    clock['started'] = True
    clock['solving'] = m
    try:
        m.optimize(callback)
    finally:
        clock['solving'] = None
    if m.Status == GRB.INTERRUPTED and not clock.get('stopped'):
        # Gurobi takes Ctrl-C for itself while it solves and ends as INTERRUPTED; nobody else stopped it
        # (a caller's deadline or cancel says so in 'stopped'): the Ctrl-C is handed back to Python.
        import signal
        signal.raise_signal(signal.SIGINT)


def _vantel_limited(status):
    # Whether a status is a limit's: a search stopped before it proved anything.
    return status in (GRB.ITERATION_LIMIT, GRB.NODE_LIMIT, GRB.TIME_LIMIT, GRB.SOLUTION_LIMIT, GRB.INTERRUPTED,
                      GRB.WORK_LIMIT, GRB.MEM_LIMIT)


def _vantel_restart(m, point, callback, presolve=None):
    # m solved again from the point (its integer columns rounded), presolve set where given.
    vs = point.getVars()
    start = [float(round(v)) if t != GRB.CONTINUOUS else v
             for v, t in zip(point.getAttr('X', vs), point.getAttr('VType', vs))]
    m.reset()
    if presolve is not None:
        _vantel_set(m, GRB.Param.Presolve, presolve)
    m.setAttr('Start', m.getVars(), start)
    _vantel_kept_timed(m, callback)


def _vantel_kept_timed(m, callback=None):
    # A solve from a start in the polish's second where the time is out: Gurobi takes no start at a time
    # limit of 0, and may read it past the deadline.
    import time
    was = _vantel_clock.get('keeping')
    _vantel_clock['keeping'] = time.monotonic() if was is None else was
    try:
        _vantel_timed(m, callback)
    finally:
        _vantel_clock['keeping'] = was


def _vantel_optimize(m, callback=None):
    # The status of a solve. INFEASIBLE or UNBOUNDED undecided is decided again
    # (_vantel_decide). An integer model's INFEASIBLE is confirmed by a run of
    # the program's own settings with presolve the other way (_vantel_own):
    # Gurobi's presolve has called exact invoices infeasible (321.91*a +
    # 1398.55*b + 462.17*c == 7917.09 holds at (0, 5, 2)), and without it
    # indicators of large coefficients; under a user's cut settings the
    # confirmation erred too. Its answer stands, a point or a limit's status.
    # UNBOUNDED is confirmed without presolve: presolve has read a bound of
    # 1e11 as none. Running out of memory is the memory limit's status; a
    # model past the licence's size is said with its sizes.
    try:
        _vantel_concurrent(m)  # whole columns only
        _vantel_timed(m, callback)
        _vantel_decide(m, callback)
        # without presolve for its indicators or by a gurobi.env, before a confirmation turns it off
        without_presolve = m.Params.Presolve == 0  # whole columns only
        if m.Status == GRB.INFEASIBLE and m.IsMIP:  # whole columns only
            # the other way from the run it checks; from one without presolve, without it too where that
            # finds nothing (with the careful numerics that run lacked: an invoice only it solves)
            for presolve in (0,) if m.Params.Presolve != 0 else (-1, 0):
                _vantel_own(m, presolve)
                m.reset()
                _vantel_timed(m, callback)
                _vantel_decide(m, callback)
                if m.Status != GRB.INFEASIBLE:
                    break
        if (m.Status == GRB.OPTIMAL and m.IsMIP  # whole columns only
                and (without_presolve or _vantel_unmoved.get('spread'))):
            # Without presolve (indicators of large coefficients; a gurobi.env's, whose barrier root called
            # a plan's relaxation infeasible beside costs of 5e11) and beside rows spread 1e7 wide (whole
            # coefficients of 1e7, a big-M of 1e9: 2128.4 for 1128.4), Gurobi has called a worse point optimal:
            # the optimum is confirmed by a run with presolve the other way, on a copy, and solved so where
            # that one is better by more than the gap.
            other = m.copy()
            flipped = -1 if m.Params.Presolve == 0 else 0
            with _vantel_quiet():
                other.setParam(GRB.Param.Presolve, flipped)
            _vantel_timed(other)
            gap = max(m.Params.MIPGapAbs, m.Params.MIPGap * abs(m.ObjVal))
            if other.SolCount and (m.ObjVal - other.ObjVal) * m.ModelSense > gap:
                holds = _vantel_rounded_holds(other)
                if holds and other.Status == GRB.OPTIMAL:
                    _vantel_restart(m, other, callback, flipped)  # solved as the copy was
                elif holds:
                    # a better point that holds, where a limit stopped the copy (the run it checks called 22.6
                    # optimal at node 0, the copy held 49.7 at its node limit): the answer is the limit's, at
                    # the better point (m's run from it, as m ran)
                    _vantel_restart(m, other, callback)
                    if not _vantel_confirming:
                        _vantel_unproven[:] = [other.Status]
                elif other.Status == GRB.OPTIMAL and not _vantel_confirming:
                    # Its better point breaks a row once rounded (an integer a hair off whole beside a
                    # coefficient of 4e9), yet the run it checks may have cut the optimum off (a price list
                    # in cents: 22.6 called optimal, 49.7 holds): the point's neighbourhood is searched as
                    # an answer's is, and a point found there that holds and is better starts the run again.
                    _vantel_confirming.append(other)
                    try:
                        point, status = _vantel_polish(other)
                    finally:
                        _vantel_confirming.pop()
                    if status == GRB.OPTIMAL and point is not None and _vantel_rounded_holds(point):
                        mip, found = _vantel_objective(m), _vantel_objective(point)
                        if (mip - found) * m.ModelSense > max(m.Params.MIPGapAbs, m.Params.MIPGap * abs(mip)):
                            _vantel_restart(m, point, callback)
                    elif _vantel_limited(status) and not _vantel_confirming:
                        _vantel_unproven[:] = [status]  # as below: the search stopped
            elif (_vantel_limited(other.Status) or other.Status == GRB.USER_OBJ_LIMIT) and not _vantel_confirming:
                # A limit stopped the copy before it confirmed the optimum (a node limit the run it checks,
                # done at node 0, did not meet): the optimum is not proven, and the answer is the limit's,
                # with m's point and no bound.
                _vantel_unproven[:] = [other.Status]
            other.dispose()
        if m.Status == GRB.OPTIMAL and m.IsMIP:  # whole columns only
            _vantel_gap_kept(m, callback)
        if m.Status in (GRB.INF_OR_UNBD, GRB.UNBOUNDED) and m.Params.Presolve != 0:
            m.reset()
            _vantel_set(m, GRB.Param.DualReductions, 0)
            _vantel_set(m, GRB.Param.Presolve, 0)
            _vantel_timed(m, callback)
        if m.Status == GRB.OPTIMAL and not m.IsMIP and not _vantel_vertex(m):
            # An inside point (barrier without crossover): a hair off a bound that a large cost makes large.
            # Solved again to a vertex.
            m.reset()
            _vantel_set(m, 'Crossover', -1)
            _vantel_timed(m, callback)
    except gp.GurobiError as e:
        if e.errno == GRB.Error.SIZE_LIMIT_EXCEEDED:
            raise _vantel_too_large(m, e) from None
        if e.errno != GRB.Error.OUT_OF_MEMORY:
            # A combination of settings Gurobi refuses: said with the settings.
            settings = ', '.join(f'{n} {v}' for n, v in _vantel_env_lines())
            raise RuntimeError(f'Gurobi refused to solve the model ({e}; error {e.errno})' +
                               (f'. The gurobi.env of the working directory sets {settings}: change or remove '
                                'the setting this names' if settings else '')) from None
        print('Gurobi ran out of memory')
        return GRB.MEM_LIMIT
    return m.Status


# A MIP's gap is the objective's as written where that is the stricter:
# Gurobi measures it on the costs alone, which a constant they cancel
# leaves wide (1e-4 of 6e11 * 6.3 let a unit of overtime at 2.4e8 stand).
# Where the constant (with the shifted columns' part, in the units Gurobi
# solves in) brings the objective at the point found nearer zero, Gurobi gets
# it (ObjCon, _vantel_objcon) and its search goes on, on the one clock; its
# bound is no help after (what it pruned within the gap it reports as
# proved). A constant that makes the objective larger stays out: the gap on
# the costs is the stricter. The SciPy roads' rule (_vantel_gap_held).
def _vantel_gap_kept(m, callback=None):
    F = fractions.Fraction
    terms, constant = _vantel_unmoved.get('objective', ([], F(0)))
    moved = sum((a * F(_vantel_moved[x.index]) for x, a in terms if x.index in _vantel_moved), F(0))
    try:
        offset = float((constant + moved) * F(_vantel_unmoved.get('scale', 1.0)))
    except OverflowError:
        return
    if (not offset or _vantel_unmoved.get('con') or m.Status != GRB.OPTIMAL or not m.SolCount
            or not abs(m.ObjVal + offset) < abs(m.ObjVal)):
        return
    print(f'Vantel/Gurobi: the objective has a constant ({offset!r} as solved) that brings it nearer zero: the '
          'search goes on with it, its gap measured on the objective as written')
    xs = m.getVars()
    m.setAttr('Start', xs, m.getAttr('X', xs))
    _vantel_objcon(m, offset)
    # the point found in time is kept
    _vantel_kept_timed(m, callback)


# Gurobi's constant of the objective (ObjCon) set to con, kept as set (each
# figure of Gurobi's read back takes it out once: _vantel_objective), the
# limits on the objective (BestObjStop, BestBdStop) moved with it.
def _vantel_objcon(m, con):
    F = fractions.Fraction
    was = _vantel_unmoved.get('con', 0.0)
    for p in ('BestObjStop', 'BestBdStop'):
        v = m.getParamInfo(p)[2] if hasattr(GRB.Param, p) else math.inf
        if math.isfinite(v):
            _vantel_set(m, p, float(F(v) - F(was) + F(con)))
    m.ObjCon = _vantel_unmoved['con'] = con


def _vantel_decide(m, callback):
    # INFEASIBLE or UNBOUNDED undecided is decided again from the start without
    # dual reductions; where barrier runs without its homogeneous algorithm,
    # which cannot tell either (NUMERIC), with it.
    if m.Status == GRB.INF_OR_UNBD:
        m.reset()
        _vantel_set(m, GRB.Param.DualReductions, 0)
        _vantel_timed(m, callback)
    if (m.Status in (GRB.INF_OR_UNBD, GRB.NUMERIC) and m.Params.BarHomogeneous != 1
            and (m.Params.Method == 2 or m.IsMIP and m.Params.NodeMethod == 2)):
        print(f'Vantel/Gurobi: barrier without its homogeneous algorithm ended with status {m.Status}: solved '
              'again with BarHomogeneous 1, which tells an infeasible model from an unbounded one')
        m.reset()
        _vantel_set(m, GRB.Param.DualReductions, 0)
        _vantel_set(m, GRB.Param.BarHomogeneous, 1)
        _vantel_timed(m, callback)


def _vantel_own(m, presolve):
    # m set to run with the program's own settings: the pinned ones, the environment's limits, logging and
    # threads, presolve as given and the most careful numerics; none of the environment's other settings
    # (cuts, method, presolve, numerics).
    kept = {n: m.getParamInfo(n)[2] for n in _vantel_kept() if hasattr(GRB.Param, n)}
    with _vantel_quiet():
        m.resetParams()
        for n, v in {**kept, **_vantel_pinned, 'Presolve': presolve, 'NumericFocus': 3}.items():
            m.setParam(n, v)
    print(f'Vantel/Gurobi: an integer model found infeasible is solved again with the program\'s own settings, '
          f'presolve {"on" if presolve else "off"}, to confirm it')


def _vantel_vertex(m):
    # Whether the point is a vertex (a basis came with it).
    try:
        m.getAttr('VBasis', m.getVars()[:1])
        return True
    except gp.GurobiError:
        return False


def _vantel_rounded_holds(m):
    # Whether m's point, its integer variables rounded, holds every linear row within 1e-6 (and 1e-13 of
    # its terms' size, the rounding of their sum): a better point of the confirming run is taken only so
    # (beside whole coefficients of 2e10 Gurobi's presolve held a row broken by a unit of another column).
    x = [round(v) if t != GRB.CONTINUOUS else v for v, t in zip(m.getAttr('X', m.getVars()),
                                                              m.getAttr('VType', m.getVars()))]
    for c in m.getConstrs():
        row = m.getRow(c)
        terms = [row.getCoeff(i) * x[row.getVar(i).index] for i in range(row.size())]
        act, size = math.fsum(terms), math.fsum(map(abs, terms))
        over = {'<': act - c.RHS, '>': c.RHS - act, '=': abs(act - c.RHS)}[c.Sense]
        if over > 1e-6 + 1e-13 * size:
            return False
    return True


def _vantel_too_large(m, e):
    # The licence's refusal of the model's size, with its sizes.
    m.update()
    helpers = len(_vantel_bins)
    made = f' ({helpers} of them binaries that state its logical constraints)' if helpers else ''
    general = f' and {m.NumGenConstrs} indicator constraints' if m.NumGenConstrs else ''
    return _VantelUnavailable(
        f'The model is too large for the Gurobi licence ({e}): it has {m.NumVars} variables{made} and '
        f'{m.NumConstrs} linear constraints{general}, where the size-limited licence pip installs takes 2000 '
        "variables and 2000 constraints. Solve it with the SciPy back end (solver='scipy'), which has no such "
        'limit, or with a full Gurobi licence')


def _vantel_polish(m, split=True):
    # The point to report and its status. After an optimal solve of a
    # mixed-integer model its integer variables are fixed at their rounded
    # values and the rest is solved again, so the point is exactly whole; a
    # limit met there is the status, any other failure gives no point.
    if m.Status != GRB.OPTIMAL or not m.IsMIP:
        return m, m.Status
    fixed, at, hair, status = _vantel_fixed_solve(m)
    if fixed is None:
        return None, GRB.OPTIMAL
    failed = (status in (GRB.INFEASIBLE, GRB.INF_OR_UNBD, GRB.NUMERIC)
              or status == GRB.OPTIMAL and _vantel_broken(fixed))
    # The rounded point holds only at a cost past the gap, which the MIP's point bought by breaking rows:
    # an integer a hair off whole opened a big-M (x <= 1e8*y at y = 5e-10 let an order of 0.05 through)
    costly = split and not failed and status == GRB.OPTIMAL and _vantel_costly(m, fixed, at)
    stopped = None
    if split and (failed or costly):
        # The rounded point breaks a row (or no continuous part holds it): an
        # integer a hair off whole beside a large coefficient.
        parted, stopped = _vantel_split(m, at, hair)
        if parted is False and failed:
            # every part holds no point: none of the model does
            return None, GRB.INFEASIBLE
        if parted:
            return parted, GRB.OPTIMAL
        if costly:
            # the polished point holds: under the limit that stopped the search, or as the MIP's rounding
            # gave it where the search found nothing better (the model's last solve is a part's now)
            return fixed, stopped if _vantel_limited(stopped) else GRB.OPTIMAL
    if status == GRB.OPTIMAL and m.SolCount:
        # Never a point worse than the MIP's own where that holds (a split that found none may have left it
        # without one), but for what the MIP's point gains by breaking rows (a balance held 6e-10 short beside
        # a penalty of 5e10 read 30 better than the optimum).
        mip, polished = _vantel_objective(m), _vantel_objective(fixed)
        if (m.ModelSense * (polished - mip) > 1e-9 * max(1.0, abs(mip))
                and not (_vantel_broken(m) if failed else _vantel_bought_by_breaks(m, fixed, at))):
            return m, GRB.OPTIMAL
    if failed:
        # never a point that breaks a row: the limit that stopped the split, or no point (an error)
        return None, stopped if _vantel_limited(stopped) else GRB.OPTIMAL
    if status == GRB.OPTIMAL or _vantel_limited(status):
        return fixed, status
    return None, GRB.OPTIMAL


def _vantel_fixed_solve(m):
    # The MIP's point with its integer columns fixed at their rounded values
    # and the rest solved again, in the polish's time (_VANTEL_KEEP): the copy,
    # the rounded values, how far each was from them, and the copy's status.
    xs = m.getVars()
    at = {i: float(round(x.X)) for i, x in enumerate(xs) if x.VType == GRB.BINARY or x.VType == GRB.INTEGER}
    hair = {i: abs(xs[i].X - v) for i, v in at.items()}
    fixed = m.fixed()
    # Solved by the program's own rules too, not by what the copy was given,
    # and to a vertex (barrier's interior point would leave the fixed columns a
    # hair off their values): the point comes back exactly whole.
    with _vantel_quiet():
        for p, v in _vantel_pinned.items():
            fixed.setParam(p, v)
        fixed.setParam('Crossover', -1)
    fxs = fixed.getVars()
    if len(fxs) != len(xs):
        return None, at, hair, None
    whole = [fxs[i] for i in at]
    fixed.setAttr('LB', whole, list(at.values()))
    fixed.setAttr('UB', whole, list(at.values()))
    # The rest's costs scaled as an objective is (_vantel_cost_scale): left beside the fixed columns'
    # costs, a cost of 1e-9 fell below Gurobi's optimality tolerance and was left unmet.
    free = [fxs[i] for i in range(len(fxs)) if i not in at]
    costs = fixed.getAttr('Obj', free) if free else []
    scale = _vantel_cost_scale(costs, _VANTEL_COST_LEAST, math.inf, 0.0)
    if scale != 1:
        fixed.setAttr('Obj', free, [v * scale for v in costs])
    import time
    _vantel_clock['keeping'] = time.monotonic()
    try:
        status = _vantel_optimize(fixed)
        if (status in (GRB.INFEASIBLE, GRB.INF_OR_UNBD, GRB.NUMERIC)
                or status == GRB.OPTIMAL and _vantel_broken(fixed)):
            # Scaled, a row the MIP held within its tolerance (2e-9*x == 2e-9 at
            # x = 2) can read as broken, and one with a large coefficient on a
            # fixed column as held (x <= 1e11*y at y = 0 let x = 3.5 through):
            # solved again as written.
            fixed.reset()
            _vantel_set(fixed, 'ScaleFlag', 0)
            _vantel_set(fixed, 'Presolve', 0)
            status = _vantel_optimize(fixed)
    finally:
        _vantel_clock['keeping'] = None
    return fixed, at, hair, status


def _vantel_costly(m, point, at):
    # Whether the polished `point` is worse than the MIP's own past the gap, all of that bought by the MIP's
    # breaks of rows once its integer columns are rounded to `at` (_vantel_bought_by_breaks).
    mip = _vantel_objective(m)
    gap = max(m.Params.MIPGapAbs, m.Params.MIPGap * abs(mip))
    return m.ModelSense * (_vantel_objective(point) - mip) > gap and _vantel_bought_by_breaks(m, point, at)


def _vantel_bought_by_breaks(m, fixed, at):
    # Whether all the MIP's point (its integer columns at `at`) gains on the
    # polished optimum `fixed` of the rest is what its breaks of rows and
    # bounds buy, by the polish's duals: at any x, c'x >= c'x* - sum |pi_i|
    # break_i - sum |rc_j| break_j. A gain past that is the polish's own
    # shortfall, and the MIP's point stands.
    import numpy as np

    try:
        if fixed.NumQNZs or fixed.NumQConstrs or fixed.NumGenConstrs or fixed.NumSOS:
            return False
        fxs, fcs = fixed.getVars(), fixed.getConstrs()
        x = np.asarray(m.getAttr('X', m.getVars()), dtype=float)
        x[list(at)] = list(at.values())
        c = np.asarray(fixed.getAttr('Obj', fxs), dtype=float)
        gain = fixed.ModelSense * float(c @ (np.asarray(fixed.getAttr('X', fxs), dtype=float) - x))
        lb = np.asarray(fixed.getAttr('LB', fxs), dtype=float)
        ub = np.asarray(fixed.getAttr('UB', fxs), dtype=float)
        bought = float(np.abs(np.asarray(fixed.getAttr('RC', fxs), dtype=float))
                       @ (np.maximum(lb - x, 0.0) + np.maximum(x - ub, 0.0)))
        if fcs:
            act = fixed.getA().tocsr() @ x
            rhs = np.asarray(fixed.getAttr('RHS', fcs), dtype=float)
            sense = np.asarray(fixed.getAttr('Sense', fcs))
            broken = np.where(sense == '<', np.maximum(act - rhs, 0.0),
                              np.where(sense == '>', np.maximum(rhs - act, 0.0), np.abs(act - rhs)))
            bought += float(np.abs(np.asarray(fixed.getAttr('Pi', fcs), dtype=float)) @ broken)
    except (gp.GurobiError, AttributeError, ValueError):
        return False
    return bool(bought > 0.0 and gain <= 1.01 * bought)


def _vantel_split(m, at, hair):
    # The rounded point breaks a row the MIP held by an integer a hair off
    # whole (9e-12 of z times its 1e6 in an indicator row, within Gurobi's
    # integrality tolerance): the MIP solved again in three parts at the
    # column whose hair moves its rows most (below its rounded value, at it,
    # above it), each holding it whole; a part whose own point breaks a row
    # again is split in turn (dropped, its better points were lost). The best
    # polished point that holds, its part solved last; False: every part is
    # infeasible (they cover the model); None: no part holds a point and some
    # ended otherwise, or the parts took more than _vantel_split_runs MIP runs.
    # Beside it the status a part stopped at (a limit), if one did.
    runs = [_vantel_split_runs]
    found = _vantel_parts(m, at, hair, runs)
    stopped = runs[1] if len(runs) > 1 else None
    if not found:
        return found, stopped
    point, path = found
    for x, lo, hi in path:
        x.LB, x.UB = lo, hi
    m.reset()
    _vantel_optimize(m)
    return point, stopped


_vantel_split_runs = 24


def _vantel_parts(m, at, hair, runs):
    # The split above: (the best polished point, [(variable, lb, ub)] of its part), False (every part
    # infeasible) or None, the bounds it changed put back. runs: the MIP runs left, shared by every level.
    xs = m.getVars()
    # A whole point that breaks a whole row (held within Gurobi's tolerance of the scaled row) is split
    # at the column of the largest coefficient; never at one its part holds already, whose hair is none
    # (barrier without crossover held such a column at 1.00000000016).
    free = [i for i in at if xs[i].LB < xs[i].UB]
    whole = not any(hair[i] for i in free)

    def weight(i):
        col = m.getCol(xs[i])
        return (1.0 if whole else hair[i]) * max([1.0] + [abs(col.getCoeff(k)) for k in range(col.size())])
    j = max(free, key=weight, default=None)
    if j is None and len(at) == len(xs) and not _vantel_rounded_holds(m):
        # every column whole and fixed, at a point that breaks a row: the part's one point, which holds nothing
        return False
    if j is None or not (whole or hair[j]):
        return None
    x, r = xs[j], at[j]
    lb, ub = x.LB, x.UB
    best = None
    try:
        for lo, hi in ((lb, r - 1), (r, r), (r + 1, ub)):
            if lo > hi:
                continue
            if not runs[0]:
                return None
            runs[0] -= 1
            x.LB, x.UB = lo, hi
            m.reset()
            status = _vantel_optimize(m)
            if status == GRB.INFEASIBLE:
                continue
            if status != GRB.OPTIMAL:
                runs[1:] = [status]
                return None
            point, status = _vantel_polish(m, split=False)
            path = []
            inner = {i: float(round(xs[i].X)) for i in at}
            # a polished point that holds only at a cost the part's point bought by breaking rows: split
            # further, the polished point kept where nothing better holds
            costly = (point is not None and point is not m and status == GRB.OPTIMAL and not _vantel_broken(point)
                      and any(xs[i].X != v for i, v in inner.items()) and _vantel_costly(m, point, inner))
            if point is None or status != GRB.OPTIMAL or _vantel_broken(point) or costly:
                deeper = _vantel_parts(m, inner, {i: abs(xs[i].X - v) for i, v in inner.items()}, runs)
                if deeper is None:
                    return None
                if deeper is False:
                    if not costly:
                        continue
                elif not costly or m.ModelSense * (_vantel_objective(deeper[0]) - _vantel_objective(point)) < 0:
                    point, path = deeper
            if best is None or m.ModelSense * point.ObjVal < m.ModelSense * best[0].ObjVal:
                best = point, [(x, lo, hi)] + path
    finally:
        x.LB, x.UB = lb, ub
    return False if best is None else best


def _vantel_whole_broken(m):
    # Whether a MIP's point breaks a row as it is reported (_vantel_broken): such a point is polished, and
    # split where it stays broken.
    if not m.IsMIP or not any(t in (GRB.BINARY, GRB.INTEGER) for t in m.getAttr('VType', m.getVars())):
        return False
    return _vantel_broken(m)


def _vantel_hair_costs(m):
    # Whether the point's breaks of rows and bounds (within Gurobi's
    # tolerance) times the largest cost of a continuous column pass the
    # absolute gap: the point may read better than the optimum by that much,
    # and is polished (a balance held 6e-10 short beside a penalty of 5e10
    # read 30 better than the optimum).
    import numpy as np

    xs = m.getVars()
    if not xs or not m.IsMIP or not m.SolCount:
        return False
    try:
        broken = m.ConstrVio + m.BoundVio
    except (gp.GurobiError, AttributeError):
        return False
    free = np.asarray(m.getAttr('VType', xs)) == GRB.CONTINUOUS
    if not broken or not free.any():
        return False
    return bool(np.max(np.abs(np.asarray(m.getAttr('Obj', xs), dtype=float))[free]) * broken > m.Params.MIPGapAbs)


def _vantel_broken(point):
    # Whether the point as it is reported (_vantel_values: within its bounds, whole columns rounded) breaks a
    # row. A row of whole coefficients and side over columns whole there (an integer one, or one a polish
    # fixed at a whole value) by a unit or more: spread 1e7 wide or more, a unit is within Gurobi's tolerance
    # of the scaled row (6e10*y + 8131*b >= 120000008132 held at y = 2, b = 1), and a fixed column moved
    # 7e-8 off its bound held 14617178*x1 + 17900299878*y == 11011588410145 a unit short. Any other row by
    # half a strict side's margin past the rounding of its sum (z = 1 + 1.7e-10 held 2e9*z + 0.392*u >
    # 2000000019.1496 at u = 48, which z = 1 breaks by 0.33), or as Gurobi measures it (ConstrVio, as
    # written: it holds rows scaled).
    import numpy as np

    try:
        if point.ConstrVio >= _VANTEL_TRUTH_SPLIT * _VANTEL_STRICT_MARGIN:
            return True
    except gp.GurobiError:
        return False
    xs, cs = point.getVars(), point.getConstrs()
    if not xs or not cs:
        return False
    lb = np.asarray(point.getAttr('LB', xs), dtype=float)
    ub = np.asarray(point.getAttr('UB', xs), dtype=float)
    x = np.clip(np.asarray(point.getAttr('X', xs), dtype=float), lb, ub)
    whole = (np.isin(np.asarray(point.getAttr('VType', xs)), [GRB.BINARY, GRB.INTEGER])
             | ((lb == ub) & (lb == np.round(lb))))
    x = np.where(whole, np.round(x), x)
    a = point.getA().tocsr()
    rows = np.repeat(np.arange(len(cs)), np.diff(a.indptr))
    other = ~(whole[a.indices] & (a.data == np.round(a.data)))
    rhs = np.asarray(point.getAttr('RHS', cs), dtype=float)
    held = (np.bincount(rows, weights=other, minlength=len(cs)) == 0) & (rhs == np.round(rhs))
    act = a @ x
    size = abs(a) @ np.abs(x) + np.abs(rhs)
    sense = np.asarray(point.getAttr('Sense', cs))
    excess = np.where(sense == '<', act - rhs, np.where(sense == '>', rhs - act, np.abs(act - rhs)))
    loose = _VANTEL_TRUTH_SPLIT * _VANTEL_STRICT_MARGIN + 1e-13 * size
    return bool(np.any(np.where(held, excess >= 0.5, excess >= loose)))


# The power of ten the objective's costs go to the solver times, one rule for
# every road (solve and the programs of both back ends carry this function):
# 1, the costs as written, where the largest lies between `least` and
# `infinite` in size. Else the power that brings the largest between 1 and
# 10, the same optimum: below `least` the solvers would read its reduced costs
# as zero (they hold optimality to absolute tolerances), and from `infinite`
# HiGHS reads a cost as infinite. Scaled down so, a cost that falls below
# `told` could not be told from zero: refused (ValueError), naming the spread.
# A least cost below `told` goes up to 10 * `told`, the largest below 1 / `least`.
def _vantel_cost_scale(costs, least, infinite, told):
    import math
    sizes = [abs(float(v)) for v in costs if v]
    if not sizes:
        return 1.0
    top, low = max(sizes), min(sizes)
    if least <= top < infinite:
        k = 0
        while low * 10.0 ** k < 10 * told and top * 10.0 ** (k + 1) < 1 / least:
            k += 1
        return 10.0 ** k
    scale = 10.0 ** max(min(-math.floor(math.log10(top)), 308), -308)
    if top >= infinite and low * scale < told:
        raise ValueError(f'The objective has costs from {low!r} to {top!r}: HiGHS reads a cost of {infinite!r} or '
                         f'more as infinite, and scaled below that the least would fall under {told!r} beside 1, '
                         'which the solvers cannot tell from zero. Rescale the objective (larger units for its '
                         'small costs or smaller ones for its large costs, or the variables they multiply)')
    return scale


# The line that says the objective goes to the solver scaled, else None.
def _vantel_scale_line(scale):
    return f'Objective: the costs go to the solver times {scale!r}' if scale != 1 else None


# Why a point's objective cannot be reported: past the largest double (an
# infinity the exact sum rounds to), else None.
def _vantel_past_doubles(value):
    import math
    if math.isinf(value):
        return ('The objective at the optimum is past the largest double (1.7976931348623157e+308) in size: it '
                'cannot be reported as a number. Rescale the objective (larger units for its costs or variables).')
    return None


# The status of the model's solve: Gurobi gets the costs as written, or
# times the objective's power of ten (_vantel_cost_scale, read when the
# objective was set). The limits on the objective a gurobi.env sets
# (BestObjStop, BestBdStop) are the model's values: Gurobi gets them in the
# units it solves in.
def _vantel_solve(m, callback=None):
    if _vantel_later:
        # a comparison no row holds never reaches the solver unwritten
        raise _vantel_later[0][0]
    F = fractions.Fraction
    m.update()
    terms, constant = _vantel_unmoved.get('objective', ([], F(0)))
    scale = _vantel_unmoved.get('scale', 1.0)
    line = _vantel_scale_line(scale)
    if line:
        print('Vantel/Gurobi: ' + line)
    for s in range(0, len(terms), _VANTEL_CHUNK):
        part = terms[s:s + _VANTEL_CHUNK]
        m.setAttr('Obj', [x for x, _ in part], [float(a) * scale for _, a in part])
    moved = sum((a * F(_vantel_moved[x.index]) for x, a in terms if x.index in _vantel_moved), F(0))
    for p in ('BestObjStop', 'BestBdStop'):
        v = m.getParamInfo(p)[2] if hasattr(GRB.Param, p) else math.inf
        if math.isfinite(v) and (scale != 1 or constant or moved):
            # the model's value less the constant and the shifts' part, in the units Gurobi solves in
            _vantel_set(m, p, float((F(v) - constant - moved) * F(scale)))
    status = _vantel_optimize(m, callback)
    if _vantel_unproven and status == GRB.OPTIMAL:  # whole columns only
        status = _vantel_unproven[0]
    return status


_vantel_moved = {}  # position of a column handed to Gurobi shifted -> its shift
_vantel_unmoved = {}  # what the shift changed, as it was: rows, indicators, bounds


def _vantel_wait(refusal, e, op, decides=None):
    # A comparison "e op 0" refused for its numbers waits for every row (the bounds those rows give its
    # variables may decide it, as the lowering's do), with what its decision settles (a truth made by
    # decides() where it is callable); any other refusal is raised.
    if not (getattr(refusal, '_vantel_numbers', False) and any(a for _, a in e.v.values())
            and _vantel_nonfinite([a for _, a in e.v.values()] + [e.c]) is None):
        raise refusal
    decides = decides() if callable(decides) else decides
    _vantel_later.append((refusal, e, op, decides))
    return decides


def _vantel_bound_of(e, op):
    # (x, lb, ub): the whole bounds "e op 0" gives an integer variable, e = a.x + c, exactly, as the lowering
    # reads them ("x == 2.5" gives none: 3..2); None for another row, or a bound no double holds (the row's).
    terms = [(x, a) for x, a in e.v.values() if a]
    if len(terms) != 1 or _vantel_nonfinite([terms[0][1], e.c]) is not None or not _vantel_integral(terms[0][0]):
        return None
    F = fractions.Fraction
    x, a = terms[0]
    q = -F(e.c) / F(a)
    if a < 0:
        op = {'<=': '>=', '>=': '<='}.get(op, op)
    lb = math.ceil(q) if op in ('>=', '==') else -math.inf
    ub = math.floor(q) if op in ('<=', '==') else math.inf
    return (x, lb, ub) if all(math.isinf(b) or _vantel_held(b) for b in (lb, ub)) else None


def _vantel_narrowed(m):
    # The integer variables' bounds narrowed by the rows that bound one variable by the data, exactly, each
    # row held within the feasibility tolerance: id(variable) -> (lb, ub).
    F = fractions.Fraction
    tight = {}
    room = F(_VANTEL_FEASIBILITY) * 2
    for c in _vantel_bounds:
        if isinstance(c, tuple):
            bound = _vantel_bound_of(*c)
            if bound is None:
                continue
            x, lb, ub = bound
            was = tight.get(id(x), (x.LB, x.UB))
            tight[id(x)] = (max(was[0], lb), min(was[1], ub))
            continue
        row = m.getRow(c)
        if row.size() != 1 or row.getCoeff(0) == 0 or not _vantel_integral(row.getVar(0)):
            continue
        x, a, rhs, sense = row.getVar(0), F(row.getCoeff(0)), F(c.RHS), c.Sense
        lb, ub = tight.get(id(x), (x.LB, x.UB))
        # a.x <= rhs (<), >= rhs (>), or both (=)
        if sense in ('<', '='):
            end = (rhs + room) / a
            lb, ub = (lb, min(ub, math.floor(end))) if a > 0 else (max(lb, math.ceil(end)), ub)
        if sense in ('>', '='):
            end = (rhs - room) / a
            lb, ub = (max(lb, math.ceil(end)), ub) if a > 0 else (lb, min(ub, math.floor(end)))
        tight[id(x)] = (lb, ub)
    return tight


def _vantel_settle(m):
    # Comparisons refused for their numbers where they were met, decided now that every row is in, as the
    # lowering decides them: over their variables' bounds, narrowed by the rows that bound one integer
    # variable by the data. A truth decided is fixed, a row decided needs none (or holds nowhere); one
    # still undecided is refused as it was.
    if not _vantel_later:
        return
    m.update()
    tight = {}  # id(variable) -> its bounds narrowed: integer variables only
    tight.update(_vantel_narrowed(m))  # whole columns only
    for refusal, e, op, z in _vantel_later:
        xs = [x for x, a in e.v.values() if a]
        q = [a for _, a in e.v.values() if a]
        box = [tight.get(id(x), (x.LB, x.UB)) for x in xs]
        strict = op in ('<', '>')
        if op in ('<=', '<'):
            d = _vantel_box_decided(xs, q, e.c, box=box, strict=strict, exact=e.x)
        elif op in ('>=', '>'):
            d = _vantel_box_decided(xs, [-a for a in q], -e.c, box=box, strict=strict, exact=e.x)
        else:
            d = (op == '!=') if _vantel_box_decided(xs, q, e.c, equal=True, box=box, exact=e.x) is False else None
        if d is None:
            raise refusal
        if isinstance(z, str):  # a stated row
            if not d:
                m.addConstr(gp.LinExpr() >= 1, name=z)
        elif isinstance(z, tuple):  # a row forced while b is val (b None: always)
            b, val, name = z
            if not d:
                m.addConstr(gp.LinExpr() >= 1 if b is None else b == 1 - val, name=name)
        elif z is not None:  # a truth
            z.LB = z.UB = 1 if d else 0
    _vantel_later.clear()
    m.update()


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
        # the row's numbers as the model writes them, as the SciPy roads read them: a decimal as its shortest
        # spelling (12345.67 * 3e8 moved by its double left an invoice's side 2.2e-5 short), a whole double as
        # itself
        held = fractions.Fraction(float(v))
        decimal = fractions.Fraction(repr(float(v)))
        return decimal if decimal.denominator != 1 else held

    moved = {}  # row -> the exact amount its side moves by
    for j, s in _vantel_moved.items():
        col = m.getCol(xs[j])
        for i in range(col.size()):
            r = col.getConstr(i)
            moved[r] = moved.get(r, 0) + F(col.getCoeff(i)) * F(s)
    rows = list(moved)
    # sides no double holds, by the row's (or indicator's) position, as the numbers themselves
    spelled = {id(c): side for c, side in _vantel_spelled}  # gurobipy hands out the same objects
    if rows:
        m.setAttr('RHS', rows, [float(fractions.Fraction(spelled.get(id(r), F(r.RHS))) - moved[r])
                                for r in rows])
    for g in m.getGenConstrs():
        b, val, e, sense, rhs = m.getGenConstrIndicator(g)
        by = sum((F(e.getCoeff(i)) * F(_vantel_moved[e.getVar(i).index]) for i in range(e.size())
                  if e.getVar(i).index in _vantel_moved), F(0))
        if by:
            name = g.GenConstrName
            side = fractions.Fraction(spelled.get(id(g), F(rhs)))
            m.remove(g)
            g = m.addGenConstrIndicator(b, val, e, sense, float(side - by), name=name)
    shifted = [xs[j] for j in _vantel_moved]
    lbs, ubs = m.getAttr('LB', shifted), m.getAttr('UB', shifted)
    m.setAttr('LB', shifted, [lb - s for lb, s in zip(lbs, _vantel_moved.values())])
    m.setAttr('UB', shifted, [ub - s for ub, s in zip(ubs, _vantel_moved.values())])
    m.update()


def _vantel_unheld(point):
    # Why the point cannot be reported, where an integer variable's value is a whole number past 2**53 that no
    # double holds (it reaches the solver shifted, and back it would be another number), or the objective there
    # is past the largest double; else None.
    if point is None:
        return None
    past = _vantel_past_doubles(_vantel_objective(point))
    if past or not _vantel_moved:
        return past
    xs = point.getVars()  # whole columns only
    for j, s in _vantel_moved.items():  # whole columns only
        exact = int(s) + round(xs[j].X)
        if float(exact) != exact:
            return (f'The optimum sets {xs[j].VarName} to the whole number {exact}, which no double holds (past '
                    '2**53): it cannot be reported exactly. Bound the variables below 2**53 or rescale them.')
    return None


def _vantel_values(point):
    # The point's values as the model's columns hold them, integer ones whole (Gurobi holds them within its
    # tolerance).
    vs = point.getVars()
    # within the bounds: Gurobi holds a bound within its tolerance, a hair that a large cost makes large
    # (back = -1.99e-10 at 1e13 a unit)
    xs = [min(max(x, lo), up) for x, lo, up in zip(point.getAttr('X', vs), point.getAttr('LB', vs),
                                                    point.getAttr('UB', vs))]
    for j, t in enumerate(point.getAttr('VType', vs)):  # whole columns only
        if t != GRB.CONTINUOUS:
            xs[j] = float(round(xs[j]))
    for j, s in _vantel_moved.items():  # whole columns only
        xs[j] += s
    return xs


def _vantel_objective(point, value=None):
    # The objective at the point in the model's columns: its costs as written
    # times the point as it prints, exactly, and its constant, rounded once (past the
    # largest double an infinity); or, given, another value of the objective
    # as Gurobi solved it (its bound) in the model's units: the constant Gurobi
    # held (_vantel_objcon) taken out, unscaled, the shifts' part and the
    # constant added exactly.
    F = fractions.Fraction
    terms, constant = _vantel_unmoved.get('objective', ([], F(0)))
    if value is None:
        xs = _vantel_values(point)
        total = sum((a * F(repr(xs[x.index])) for x, a in terms if xs[x.index]), constant)
    else:
        moved = sum((a * F(_vantel_moved[x.index]) for x, a in terms if x.index in _vantel_moved), F(0))
        total = (F(value) - F(_vantel_unmoved.get('con', 0))) / F(_vantel_unmoved.get('scale', 1)) + moved + constant
    try:
        return float(total)
    except OverflowError:
        return math.inf if total > 0 else -math.inf


def _vantel_best(m, results, values=None, objective=None, point=None):
    # The best point of a solve stopped before it proved an optimum (a
    # limit), under keys of its own, never an optimum's: the point in the
    # model's columns, its objective and the bound the search proved in the
    # model's sense, and the gap between them. values and objective: how a
    # program whose columns may be shifted reads them (the helpers that
    # shift them back); Gurobi's own figures otherwise. point: the point to
    # report where it is not the search's own (_vantel_stopped_point), False
    # for none.
    if point is False:
        return
    point = m if point is None else point
    try:
        if point.SolCount < 1 or not math.isfinite(point.ObjVal):
            return
        xs = values(point) if values else point.getAttr('X', point.getVars())
        found = objective(point) if objective else point.ObjVal
    except (gp.GurobiError, AttributeError):
        return
    if not math.isfinite(found):
        return  # no number to report (_vantel_past_doubles)
    results['best_solution'] = {_vantel_readable.get(v.VarName, v.VarName): x for v, x in zip(point.getVars(), xs)}
    results['best_objective'] = found
    try:
        # where Gurobi called the search optimal, its bound is the one a confirmation stopped short of
        bound = m.ObjBound if m.Status != GRB.OPTIMAL else None
    except (gp.GurobiError, AttributeError):
        bound = None
    # none proved (an unbounded search's is infinite)
    if bound is not None and math.isfinite(bound):
        bound = objective(m, bound) if objective else bound
    results['best_bound'] = bound if bound is not None and math.isfinite(bound) else None
    # of the objective as reported (Gurobi's MIPGap, of the objective it was given)
    gap = None
    if results['best_bound'] is not None:
        apart = abs(found - results['best_bound'])
        gap = apart / abs(found) if found else (0.0 if not apart else None)
    results['gap'] = gap


def _vantel_stopped_point(m):
    # The point to report of a MIP stopped at a limit. One whose breaks of
    # rows may buy more than the gap (_vantel_whole_broken, _vantel_hair_costs)
    # is polished as an optimum would be, in the polish's own time: its
    # rounded point reads better than the optimum by what they buy (a balance
    # held 6e-10 short beside a penalty of 5e10 read 30 better). None (False)
    # where that polish finds no point that holds, or is stopped too, or the
    # search was stopped by a caller (its deadline or cancel).
    try:
        if not m.IsMIP or m.SolCount < 1 or not (_vantel_whole_broken(m) or _vantel_hair_costs(m)):
            return None
    except (gp.GurobiError, AttributeError):
        return None
    if m.Status == GRB.INTERRUPTED:
        return False
    fixed, _, _, status = _vantel_fixed_solve(m)
    if fixed is None or status != GRB.OPTIMAL or not fixed.SolCount or _vantel_broken(fixed):
        return False
    return fixed
