class TupleSetHelper:
    @staticmethod
    def get_tuple_set(set_name: object | None, ast: object | None, data_dict: object | None) -> object:
        """
        Elements of a set (of tuples) from the data, else from the declarations.
        """
